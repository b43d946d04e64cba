#include "settings/updateinidata.h"

#include "productini/filenames.h"
#include "settings/configuration.h"
#include "settings/ownfile.h"
#include "settings/privatedirectory.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <limits>
#include <memory>

namespace {
const QString kCurrent = QStringLiteral("current");
const QString kVersion = QStringLiteral("version");
const QString kDir = QStringLiteral("dir");
const QString kHrwDir = QStringLiteral("hrwdir");
const QString kType = QStringLiteral("type");

// QSettings reads and writes the text, whose syntax is update.ini's, on a copy in a directory
// of the updater's own; update.ini itself is read and replaced by OwnFile, never through a
// link, and only when it is a file of this user's alone.
class IniCopy
{
public:
    // False when the file under `path` is not one to read or write.
    bool open(const QString &path)
    {
        m_Path = path;
        QByteArray bytes;
        if (!OwnFile::read(path, &bytes, &m_State) && m_State != OwnFile::Missing) {
            qDebug() << "Not using" << path << ": not a file of this user's alone";
            return false;
        }
        return openText(bytes);
    }

    // Reads `bytes` as the text of the file, not stored anywhere.
    bool openText(const QByteArray &bytes)
    {
        if (!m_Dir.isValid())
            return false;
        QFile copy(m_Dir.filePath(filenames::updateIni));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size())
            return false;
        copy.close();
        m_Settings.reset(new QSettings(copy.fileName(), QSettings::IniFormat));
        return true;
    }

    QSettings &settings() { return *m_Settings; }

    // Writes the copy's text back, or removes the file when `removeWhenEmpty` and no key is
    // left in it; the QSettings status, AccessError when the file could not be replaced.
    QSettings::Status store(bool removeWhenEmpty)
    {
        m_Settings->sync();
        const QSettings::Status status = m_Settings->status();
        const bool empty = m_Settings->allKeys().isEmpty();
        const QString copy = m_Settings->fileName();
        m_Settings.reset();
        if (status != QSettings::NoError)
            return status;
        if (empty && removeWhenEmpty)
            return m_State == OwnFile::Missing || QFile::remove(m_Path) ? QSettings::NoError : QSettings::AccessError;
        QFile file(copy);
        if (!file.open(QIODevice::ReadOnly))
            return QSettings::AccessError;
        return OwnFile::replace(m_Path, file.readAll()) ? QSettings::NoError : QSettings::AccessError;
    }

private:
    QString m_Path;
    OwnFile::State m_State = OwnFile::Missing;
    QTemporaryDir m_Dir;
    std::unique_ptr<QSettings> m_Settings;
};

bool writeCurrent(const QString &path, int version, const QString &dir, const QString &hrwdir,
                  const QString &type, const char *what)
{
    IniCopy ini;
    if (!ini.open(path)) {
        qDebug() << what << int(QSettings::AccessError);
        return false;
    }
    QSettings &settings = ini.settings();
    settings.beginGroup(kCurrent);
    settings.setValue(kVersion, version);
    settings.setValue(kDir, dir);
    settings.setValue(kHrwDir, hrwdir);
    settings.setValue(kType, type);
    settings.endGroup();
    const QSettings::Status status = ini.store(false);
    qDebug() << what << int(status);
    return status == QSettings::NoError;
}

// A number as the updater and the client write it: decimal digits within int, nothing else.
// Missing leaves *out; anything else that is not one adds the reason to `problems`.
void readNumber(QSettings &settings, const QString &group, const QString &key, bool *present, int *out,
                QStringList *problems)
{
    *present = false;
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return;
    const QString name = group + QLatin1Char('/') + key;
    if (value.userType() != QMetaType::QString) {
        *problems << QStringLiteral("%1 is not one plain value").arg(name);
        return;
    }
    const QString text = value.toString();
    qint64 number = 0;
    bool digits = !text.isEmpty() && text.size() <= 10;
    for (const QChar c : text) {
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (digits)
            number = number * 10 + (c.unicode() - '0');
    }
    if (!digits || number > std::numeric_limits<int>::max()) {
        *problems << QStringLiteral("%1 \"%2\" is not a decimal number").arg(name, text);
        return;
    }
    *present = true;
    *out = int(number);
}

void readValues(QSettings &settings, UpdateIni *ini)
{
    bool present = false;
    settings.beginGroup(kCurrent);
    readNumber(settings, kCurrent, kVersion, &ini->hasVersion, &ini->version, &ini->problems);
    ini->dir = settings.value(kDir, QString()).toString();
    ini->hrwdir = settings.value(kHrwDir, QString()).toString();
    ini->type = settings.value(kType, QString()).toString();
    settings.endGroup();

    const QString channel = QStringLiteral("Channel");
    settings.beginGroup(channel);
    ini->alpha = settings.value(QStringLiteral("alpha"), QString()).toString();
    ini->beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!ini->beta)
        ini->beta = settings.value(QStringLiteral("Beta"), false).toBool();
    readNumber(settings, channel, QStringLiteral("alphaRevno"), &present, &ini->alphaRevno, &ini->problems);
    settings.endGroup();

    const QString update = QStringLiteral("update");
    settings.beginGroup(update);
    ini->proxy = settings.value(QStringLiteral("proxy"), QString()).toString();
    readNumber(settings, update, QStringLiteral("streams"), &present, &ini->streams, &ini->problems);
    if (ini->streams <= 0)
        ini->streams = 6;
    settings.endGroup();
}

// A recorded directory is continued by the second stage, which runs a program out of it,
// and removed with all its contents by a later clean-up; update.ini is no authority on
// what may be removed, so only a directory as createTempDir makes it counts: directly in
// the temporary directory, named "harrowdin_temp_" and a number, and ours alone.
bool isSessionDirectory(const QString &path)
{
    static const QRegularExpression sessionName(
        QLatin1Char('^') + QRegularExpression::escape(filenames::sessionPrefix) + QStringLiteral("[0-9]+$"));
    const QFileInfo info(path);
    return QDir::cleanPath(path) == path && info.isAbsolute() && info.path() == QDir::tempPath()
           && sessionName.match(info.fileName()).hasMatch() && isPrivateDirectory(path);
}
} // namespace

QString UpdateIniData::updateIniPath()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(filenames::updateIni);
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *hrwdir)
{
    const QString path = updateIniPath();
    UpdateIni ini;
    load(path, &ini);
    const int v = ini.version;
    const QString d = ini.dir, h = ini.hrwdir, t = ini.type;
    qDebug() << "get" << path << v << d << h << t;

    if (!ini.hasVersion || t.isEmpty() || d.isEmpty() || !QFile::exists(d))
        return false;
    if (!isSessionDirectory(d)) {
        qDebug() << "get" << "not a session directory of ours, ignored" << d;
        return false;
    }
    if (version)
        *version = v;
    if (type)
        *type = t;
    if (dir)
        *dir = d;
    if (hrwdir)
        *hrwdir = h;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &hrwdir, const QString &type)
{
    const QString path = updateIniPath();
    qDebug() << "modify" << path << version << dir << hrwdir << type;
    return writeCurrent(path, version, dir, hrwdir, type, "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString &tempDir)
{
    const QString path = tempDir + QLatin1Char('/') + filenames::updateIni;
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString type, dir, hrwdir;
    if (!get(&version, &type, &dir, &hrwdir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    return writeCurrent(path, version, dir, hrwdir, Configuration::defaultClientType(true),
                        "UpdateiniData::modifyTempIni write result");
}

bool UpdateIniData::removeCurrent()
{
    return removeCurrent(updateIniPath());
}

bool UpdateIniData::removeCurrent(const QString &path)
{
    if (OwnFile::state(path) == OwnFile::Missing)
        return true;
    IniCopy ini;
    if (!ini.open(path)) {
        qDebug() << "removeCurrent" << path << int(QSettings::AccessError);
        return false;
    }
    ini.settings().remove(kCurrent);
    const QSettings::Status status = ini.store(true);
    qDebug() << "removeCurrent" << path << int(status);
    return status == QSettings::NoError;
}

UpdateIni UpdateIniData::parse(const QByteArray &bytes)
{
    UpdateIni ini;
    IniCopy copy;
    if (!copy.openText(bytes)) {
        ini.problems << QStringLiteral("no copy of it could be made to read");
        return ini;
    }
    readValues(copy.settings(), &ini);
    if (copy.settings().status() == QSettings::FormatError)
        ini.problems << QStringLiteral("its text is not all INI");
    return ini;
}

bool UpdateIniData::load(const QString &path, UpdateIni *ini, bool ownFileOnly)
{
    *ini = UpdateIni();
    QByteArray bytes;
    OwnFile::State state = OwnFile::Missing;
    if (ownFileOnly) {
        if (!OwnFile::read(path, &bytes, &state) && state != OwnFile::Missing) {
            qDebug() << "Not using" << path << ": not a file of this user's alone";
            return false;
        }
    } else {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }
    *ini = parse(bytes);
    for (const QString &problem : qAsConst(ini->problems))
        qWarning().noquote() << filenames::updateIni << path << "value not taken:" << problem;
    return true;
}

bool UpdateIniData::read(const QString &path, const std::function<void(QSettings &)> &reader)
{
    IniCopy ini;
    if (!ini.open(path))
        return false;
    reader(ini.settings());
    return true;
}
