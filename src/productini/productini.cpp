#include "productini/productini.h"

#include "productini/filenames.h"
#include "productini/inifile.h"
#include "productini/releasesection.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <limits>

namespace productini {

const QString fieldSeparator = QStringLiteral("::");
const QString deleteSection = QStringLiteral("delete");
const QString preInstallSection = QStringLiteral("preinstall");
const QString postInstallSection = QStringLiteral("postinstall");
const QString executableSection = QStringLiteral("executable");
const QString installDirMarker = QStringLiteral("__HRW_DIR__");

int osCode(const QString &name)
{
    static const QStringList names{QStringLiteral("win32"), QStringLiteral("win64"), QStringLiteral("linux32"),
                                   QStringLiteral("linux64"), QStringLiteral("mac")};
    // The code is the position in the list plus one, so the order must not change: "Linux32" is
    // found at 2 and gives 3, an unknown name is at -1 and gives 0.
    return names.indexOf(name.toLower()) + 1;
}

bool isSafeRelativePath(const QString &path)
{
    // cleanPath reduces "./" and "a/.." to ".", the directory itself.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || QDir::cleanPath(path) == QLatin1String("."))
        return false;
    // Whole components are compared: "a..b" passes, while "a/../b" is refused although it would
    // end up inside.
    return !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

namespace {

QStringList fields(const QVariant &value)
{
    // Empty parts are kept because fields are told apart by position and count: "a::::b" gives
    // three. A value with an unquoted comma is a list, which toString() turns into an empty
    // string, so it ends as one empty field.
    return value.toString().split(fieldSeparator, Qt::KeepEmptyParts);
}

// A size as the release tool writes it: decimal digits only, within qint64. A sign, a space,
// hex or anything after the digits is refused, never read as 0 or as the digits before it.
bool readCount(const QString &text, qint64 *out)
{
    if (text.isEmpty() || text.size() > 19)
        return false;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        const int digit = c.unicode() - '0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// Reads field `index` of a line as a byte count; false with the refusal naming the line when
// it is not one.
bool readSize(const QStringList &f, int index, const char *what, qint64 *out, int line, QString *error)
{
    if (readCount(f[index], out))
        return true;
    *error = QStringLiteral("Product ini refused at line %1: its %2 \"%3\" is not a byte count")
                 .arg(line)
                 .arg(QLatin1String(what), f[index]);
    return false;
}

void readCommands(const QString &section, const QMap<QString, QVariant> &keys, QList<CommandLine> *out,
                  QStringList *invalid)
{
    for (auto k = keys.cbegin(); k != keys.cend(); ++k) {
        const QStringList v = k.value().toStringList();
        if (v.isEmpty())
            continue;
        // The program is started from the session directory and must stay in it.
        if (!isSafeRelativePath(k.key())) {
            invalid->append(section);
            continue;
        }
        CommandLine c;
        c.program = k.key();
        c.osNames = v[0].split(fieldSeparator, Qt::KeepEmptyParts);
        // An empty field is no arguments: it stands there for the optional marker after it,
        // and an empty argument would reach the program as a bare "--".
        if (v.size() > 1 && !v[1].isEmpty())
            c.args = v[1].split(fieldSeparator, Qt::KeepEmptyParts);
        c.required = !(v.size() > 2 && v[2] == QLatin1String("optional"));
        out->append(c);
    }
}

// What the accepted lines do to each path of the installation, to refuse a second line for
// one: the replacement of a file twice in one step would move aside what the first one
// wrote, and a deletion of what a line installs leaves it to the order of the steps.
class Targets
{
public:
    enum Kind { Installs, Deletes };

    // False, with the refusal, when another line already installs or deletes `path`.
    bool claim(const QString &path, Kind kind, int line, QString *error)
    {
        const QString target = QDir::cleanPath(path);
        const auto other = m_Claims.constFind(target);
        if (other == m_Claims.constEnd()) {
            m_Claims.insert(target, {kind, line});
            return true;
        }
        // The ini is read sorted, not in the order of its lines: the later line is refused.
        const bool later = line >= other->line;
        const Claim &refused = later ? Claim{kind, line} : *other;
        const Claim &kept = later ? *other : Claim{kind, line};
        const QString verb = refused.kind == Installs ? QStringLiteral("installs") : QStringLiteral("deletes");
        const QString how = refused.kind == kept.kind
                                ? QStringLiteral("as line %1 does").arg(kept.line)
                                : QStringLiteral("which line %1 %2").arg(kept.line)
                                      .arg(kept.kind == Installs ? QStringLiteral("installs") : QStringLiteral("deletes"));
        *error = QStringLiteral("Product ini refused at line %1: it %2 %3, %4").arg(refused.line).arg(verb, target, how);
        return false;
    }

private:
    struct Claim
    {
        Kind kind;
        int line;
    };
    QHash<QString, Claim> m_Claims;
};

} // namespace

int deleteMode(const QString &text)
{
    qint64 mode = 0;
    return readCount(text, &mode) && mode <= lastDeleteMode ? int(mode) : -1;
}

bool parse(const QByteArray &bytes, ProductIni *ini, QString *error)
{
    *ini = ProductIni();
    const IniFile file = IniFile::read(bytes);
    if (!file.ok()) {
        *error = QStringLiteral("Product ini unreadable at %1").arg(file.error());
        return false;
    }
    const QStringList sections = file.sections();
    int keyCount = 0;
    for (const QString &g : sections)
        keyCount += file.section(g).size();
    if (keyCount == 0) {
        *error = QStringLiteral("No files in product ini");
        return false;
    }
    Targets targets;
    const auto invalidLine = [](const QString &section) {
        return QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section);
    };

    for (const QString &g : sections) {
        if (g == releaseSection)
            continue;
        const QMap<QString, QVariant> all = file.section(g);
        // A section names a directory on the file server.
        const bool safeSection = isSafeRelativePath(g);
        // Patch lines first, in every section: one that cannot be used fails the whole ini.
        QMap<QString, QVariant> keys;
        for (auto k = all.cbegin(); k != all.cend(); ++k) {
            if (!k.key().endsWith(filenames::patchSuffix)) {
                keys.insert(k.key(), k.value());
                continue;
            }
            const QStringList f = fields(k.value());
            if (f.size() != 5 || !safeSection || !isSafeRelativePath(k.key()) || !isSafeRelativePath(f[4])) {
                *error = invalidLine(g);
                return false;
            }
            PatchEntry p;
            const int at = file.line(g, k.key());
            if (!readSize(f, 1, "patch size", &p.patchSize, at, error)
                || !readSize(f, 3, "base size", &p.baseSize, at, error)) {
                *ini = ProductIni();
                return false;
            }
            p.section = g;
            p.patchName = k.key();
            p.patchDigest = f[0];
            p.baseDigest = f[2];
            p.installedName = f[4];
            if (g != deleteSection && g != preInstallSection && g != postInstallSection)
                ini->patches.append(p);
        }

        if (g == deleteSection) {
            for (auto k = keys.cbegin(); k != keys.cend(); ++k) {
                const int mode = deleteMode(k.value().toString());
                if (mode < 0) {
                    *error = QStringLiteral("Product ini refused at line %1: its mode \"%2\" is not one of the "
                                            "delete section's (0 to %3)")
                                 .arg(file.line(g, k.key()))
                                 .arg(k.value().toString())
                                 .arg(lastDeleteMode);
                    *ini = ProductIni();
                    return false;
                }
                if (!isSafeRelativePath(k.key())) {
                    ini->invalidLines << g;
                    continue;
                }
                // A line that keeps what it names deletes nothing.
                if ((mode < 10 || mode == 12)
                    && !targets.claim(k.key(), Targets::Deletes, file.line(g, k.key()), error)) {
                    *ini = ProductIni();
                    return false;
                }
                ini->deletes.append({k.key(), mode});
            }
            continue;
        }
        if (g == executableSection) {
            for (auto k = keys.cbegin(); k != keys.cend(); ++k) {
                // Any other value is left to later updaters, as old ones leave the whole line.
                if (k.value().type() != QVariant::String || k.value().toString() != QLatin1String("1")
                    || !isSafeRelativePath(k.key())) {
                    ini->invalidLines << g;
                    continue;
                }
                ini->executables << QDir::cleanPath(k.key());
            }
            continue;
        }
        if (g == preInstallSection || g == postInstallSection) {
            readCommands(g, keys, g == preInstallSection ? &ini->preInstall : &ini->postInstall, &ini->invalidLines);
            continue;
        }
        for (auto k = keys.cbegin(); k != keys.cend(); ++k) {
            const QStringList f = fields(k.value());
            if (f.size() != 2 && f.size() != 5) {
                ini->invalidLines << g;
                continue;
            }
            FileLine line;
            const int at = file.line(g, k.key());
            if (!readSize(f, 1, "size", &line.size, at, error)
                || (f.size() == 5 && !readSize(f, 3, "installed size", &line.installedSize, at, error))) {
                *ini = ProductIni();
                return false;
            }
            line.section = g;
            line.name = k.key();
            line.digest = f[0];
            if (f.size() == 5) {
                line.installedDigest = f[2];
                line.installedName = f[4];
            }
            const QString target = line.installedName.isEmpty() ? line.name : line.installedName;
            // The installation step's journal and the state file are the updater's own, never
            // files of a release.
            if (!safeSection || !isSafeRelativePath(k.key()) || (f.size() == 5 && !isSafeRelativePath(f[4]))
                || QDir::cleanPath(target) == filenames::journal || QDir::cleanPath(target) == filenames::state) {
                ini->invalidLines << g;
                continue;
            }
            if (!targets.claim(target, Targets::Installs, file.line(g, k.key()), error)) {
                *ini = ProductIni();
                return false;
            }
            ini->files.append(line);
        }
    }
    // A record for a path no line installs says nothing.
    QSet<QString> installs;
    for (const FileLine &line : qAsConst(ini->files))
        installs.insert(QDir::cleanPath(line.installedName.isEmpty() ? line.name : line.installedName));
    for (auto e = ini->executables.begin(); e != ini->executables.end();) {
        if (installs.contains(*e)) {
            ++e;
            continue;
        }
        ini->invalidLines << executableSection;
        e = ini->executables.erase(e);
    }
    return true;
}

} // namespace productini
