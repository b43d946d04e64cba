#include "acquisition/makedownloadreplacelisttaskspecification.h"

#include "acquisition/sha512.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
const QString fieldSeparator = QStringLiteral("::");
const QString patchSuffix = QStringLiteral("_patch_");
const QString deleteSection = QStringLiteral("delete");
const QString preInstallSection = QStringLiteral("preinstall");
const QString postInstallSection = QStringLiteral("postinstall");
const QString installDirMarker = QStringLiteral("__HRW_DIR__");
// What installation/installjournal.h keeps beside the installation's update.ini.
const char journalName[] = "update.journal";
const int thisPlatform = 3;
// Share of the progress for hashing the installation; the rest is for the session files.
const qreal installedShare = 0.9;

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

QStringList fields(const QSettings &ini, const QString &key)
{
    return ini.value(key).toString().split(fieldSeparator, Qt::KeepEmptyParts);
}

// One line of a file section, read and checked, waiting for the installation's digests.
struct FileLine
{
    DownloadEntry download;
    ReplaceEntry replace;
    QString local; // the installed file
    bool exists = false;
    QList<PatchEntry> patches; // for the installed name, the one read last first
};

// Hashes the files, one thread per core, and tells the fraction of bytes done every tenth of
// a second on the calling thread. A file that cannot be read gets an empty digest.
QHash<QString, QString> hashFiles(const QStringList &paths, const std::function<void(qreal)> &onProgress)
{
    QHash<QString, QString> out;
    if (paths.isEmpty())
        return out;
    qint64 totalBytes = 0;
    for (const QString &path : paths)
        totalBytes += QFileInfo(path).size();

    std::vector<QString> digests(size_t(paths.size()));
    std::atomic<int> next{0};
    std::atomic<qint64> doneBytes{0};
    std::mutex mutex;
    std::condition_variable allDone;
    const int workers = qBound(1, QThread::idealThreadCount(), paths.size());
    int running = workers;
    const auto work = [&] {
        for (int i; (i = next++) < paths.size();)
            sha512OfFile(paths[i], &digests[size_t(i)], [&](qint64 n) { doneBytes += n; });
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0)
            allDone.notify_one();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(work);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!allDone.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
            lock.unlock();
            if (totalBytes > 0)
                onProgress(qMin(1.0, qreal(doneBytes) / qreal(totalBytes)));
            lock.lock();
        }
    }
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < paths.size(); ++i) {
        qDebug() << "SHA512 of" << paths[i] << digests[size_t(i)];
        out.insert(paths[i], digests[size_t(i)]);
    }
    return out;
}

// A deletion never takes what the release installs: a release may delete a directory of an
// earlier one while it puts its own files there (and a session that resumes after its commit
// finds them installed). Such a directory gives way to deletions of what else it holds.
void spare(const QString &installDir, const QString &rel, bool recursive, const QSet<QString> &listed,
           const QSet<QString> &ancestors, QList<DeleteEntry> *out)
{
    if (listed.contains(rel))
        return;
    const QFileInfo info(installDir + QLatin1Char('/') + rel);
    if (!ancestors.contains(rel) || !info.isDir() || info.isSymLink()) {
        out->append({rel, recursive});
        return;
    }
    // Without recursion only an empty directory goes, and this one keeps the release's files.
    if (!recursive)
        return;
    const QStringList names = QDir(info.filePath())
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::Name);
    for (const QString &name : names) {
        const QString child = rel + QLatin1Char('/') + name;
        const QFileInfo c(installDir + QLatin1Char('/') + child);
        spare(installDir, child, c.isDir() && !c.isSymLink(), listed, ancestors, out);
    }
}

QList<DeleteEntry> sparingListed(const QString &installDir, const QList<DeleteEntry> &deletes,
                                 const QList<FileLine> &lines)
{
    QSet<QString> listed, ancestors;
    for (const FileLine &line : lines) {
        const QString target = line.replace.targetName();
        listed.insert(target);
        for (int slash = target.indexOf(QLatin1Char('/')); slash > 0;
             slash = target.indexOf(QLatin1Char('/'), slash + 1))
            ancestors.insert(target.left(slash));
    }
    QList<DeleteEntry> out;
    for (const DeleteEntry &e : deletes)
        spare(installDir, QDir::cleanPath(e.path), e.recursive, listed, ancestors, &out);
    return out;
}

// The comparison of the signature check, made against a digest computed once per file.
bool digestMatches(const QHash<QString, QString> &digests, const QString &path, const QString &expected)
{
    const QString hex = digests.value(path);
    // No digest in the product ini can match: such a file is always fetched and checked.
    const bool equal = !hex.isEmpty() && !expected.isEmpty() && hex.compare(expected, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << expected << hex << "=>" << boolText(equal);
    return equal;
}
} // namespace

int osCode(const QString &name)
{
    static const QStringList names{QStringLiteral("win32"), QStringLiteral("win64"), QStringLiteral("linux32"),
                                   QStringLiteral("linux64"), QStringLiteral("mac")};
    return names.indexOf(name.toLower()) + 1;
}

int countKeys(QSettings &settings)
{
    int n = 0;
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        n += settings.allKeys().count();
        settings.endGroup();
    }
    return n;
}

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || QDir::cleanPath(path) == QLatin1String("."))
        return false;
    return !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration *config, DownloadReplaceLists *lists)
    : m_ClientUpdate(config->m_ClientUpdate)
    , m_TempDir(config->m_TempDir)
    , m_InstallDir(config->m_InstallDir)
    , m_Lists(lists)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    DownloadReplaceLists &lists = *m_Lists;
    lists = DownloadReplaceLists();
    const QString iniPath = m_TempDir + QLatin1Char('/') + Configuration::productIniName(m_ClientUpdate);
    qDebug() << "prodIni" << iniPath;
    emit message(QStringLiteral("Compiling download and replace list for ")
                 + (m_ClientUpdate == 1 ? QStringLiteral("client") : QStringLiteral("updater")));

    QSettings ini(iniPath, QSettings::IniFormat);
    if (countKeys(ini) == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    const auto warnInvalid = [this](const QString &section) {
        emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
    };

    // Read every line first, so that the installed files can be hashed together.
    QList<FileLine> lines;
    QStringList installed;
    QSet<QString> installedSeen;
    for (const QString &g : ini.childGroups()) {
        ini.beginGroup(g);
        // A section names a directory on the file server. QSettings reads "[/x]" as the
        // section "", which holds every key of the file.
        const bool safeSection = isSafeRelativePath(g);
        QStringList keys = ini.allKeys();
        QStringList patchKeys;
        for (auto k = keys.begin(); k != keys.end();) {
            if (k->endsWith(patchSuffix)) {
                patchKeys << *k;
                k = keys.erase(k);
            } else {
                ++k;
            }
        }

        QHash<QString, QList<PatchEntry>> patches;
        for (const QString &k : qAsConst(patchKeys)) {
            const QStringList f = fields(ini, k);
            if (f.size() != 5 || !safeSection || !isSafeRelativePath(k) || !isSafeRelativePath(f[4])) {
                warnInvalid(g);
                return false;
            }
            PatchEntry p;
            p.section = g;
            p.patchName = k;
            p.patchDigest = f[0];
            p.patchSize = f[1].toLongLong();
            p.baseDigest = f[2];
            p.baseSize = f[3].toLongLong();
            p.installedName = f[4];
            qDebug() << "ADD PATCH" << p.installedName << k << p.patchDigest << p.patchSize << p.baseDigest
                     << p.baseSize;
            patches[p.installedName].prepend(p);
        }

        if (g == deleteSection) {
            for (const QString &k : qAsConst(keys)) {
                if (!isSafeRelativePath(k)) {
                    warnInvalid(g);
                    continue;
                }
                if (!QFileInfo::exists(m_InstallDir + QLatin1Char('/') + k))
                    continue;
                const int value = ini.value(k).toInt();
                if (value < 10 || value == 12) {
                    DeleteEntry e;
                    e.path = k;
                    e.recursive = value == 2;
                    lists.deletes.append(e);
                }
            }
        } else if (g == preInstallSection || g == postInstallSection) {
            for (const QString &k : qAsConst(keys)) {
                const QStringList v = ini.value(k).toStringList();
                qDebug() << "prepostinstall cmd" << k << "v" << v;
                if (v.isEmpty())
                    continue;
                const QStringList osList = v[0].split(fieldSeparator, Qt::KeepEmptyParts);
                QStringList args = v.size() > 1 ? v[1].split(fieldSeparator, Qt::KeepEmptyParts) : QStringList();
                const bool required = !(v.size() > 2 && v[2] == QLatin1String("optional"));
                qDebug() << "--->" << k << "os list" << osList << "args" << args << "required" << boolText(required);
                for (QString &a : args)
                    a.replace(installDirMarker, m_InstallDir);
                qDebug() << "replaced args: " << args;
                // The command is started from the session directory and must stay in it.
                if (!isSafeRelativePath(k)) {
                    warnInvalid(g);
                    continue;
                }
                for (const QString &os : osList) {
                    if (osCode(os) != thisPlatform)
                        continue;
                    InstallCommand c;
                    c.command = k;
                    c.args = args;
                    c.required = required;
                    (g == preInstallSection ? lists.preInstall : lists.postInstall).append(c);
                }
            }
        } else {
            for (const QString &k : qAsConst(keys)) {
                FileLine line;
                line.download.section = line.replace.section = g;
                line.download.fileName = line.replace.fileName = k;
                const QStringList f = fields(ini, k);
                if (f.size() != 2 && f.size() != 5) {
                    warnInvalid(g);
                    continue;
                }
                line.download.digest = f[0];
                line.download.size = f[1].toLongLong();
                if (f.size() == 5) {
                    line.replace.digest = f[2];
                    line.replace.size = f[3].toLongLong();
                    line.replace.installedName = f[4];
                }
                // The installation step's journal is the updater's own, never a file of a release.
                if (!safeSection || !isSafeRelativePath(k) || (f.size() == 5 && !isSafeRelativePath(f[4]))
                    || QDir::cleanPath(line.replace.targetName()) == QLatin1String(journalName)) {
                    warnInvalid(g);
                    continue;
                }
                line.local = m_InstallDir + QLatin1Char('/') + line.replace.targetName();
                line.exists = QFile::exists(line.local);
                if (line.replace.hasInstalledName())
                    line.patches = patches.value(line.replace.installedName);
                qDebug() << "CHECK PATCH" << line.replace.installedName << boolText(line.exists)
                         << boolText(!line.patches.isEmpty());
                if (line.exists && !installedSeen.contains(line.local)) {
                    installedSeen.insert(line.local);
                    installed << line.local;
                }
                lines.append(line);
            }
        }
        ini.endGroup();
    }

    const QHash<QString, QString> installedDigests =
        hashFiles(installed, [this](qreal fraction) { emit progress(installedShare * fraction); });

    // Decide per line, in the order of the product ini.
    struct Needed
    {
        DownloadEntry download;
        QString key;
    };
    QList<Needed> needed;
    QStringList sessionFiles;
    QSet<QString> sessionSeen;
    const auto needSessionCopy = [&](const DownloadEntry &d, const QString &key) {
        needed.append({d, key});
        const QString temp = m_TempDir + QLatin1Char('/') + d.fileName;
        if (QFile::exists(temp) && !sessionSeen.contains(temp)) {
            sessionSeen.insert(temp);
            sessionFiles << temp;
        }
    };
    QSet<QString> programs;
    for (const InstallCommand &c : qAsConst(lists.preInstall) + lists.postInstall)
        programs.insert(c.command);
    for (FileLine &line : lines) {
        DownloadEntry &d = line.download;
        ReplaceEntry &r = line.replace;
        bool patched = false;
        if (line.exists) {
            for (const PatchEntry &p : qAsConst(line.patches)) {
                const bool match = digestMatches(installedDigests, line.local, p.baseDigest);
                qDebug() << "Check Sig" << line.local << p.baseDigest << "=>" << boolText(match);
                if (!match)
                    continue;
                r.patchName = p.patchName;
                d.fileName = p.patchName;
                d.digest = p.patchDigest;
                d.size = p.patchSize;
                qDebug() << "Found patch for" << r.fileName << p.patchName;
                patched = true;
                break;
            }
            const QString installedDigest = r.hasInstalledName() ? r.digest : d.digest;
            if (!patched && digestMatches(installedDigests, line.local, installedDigest)) {
                // The new updater is put together in the session directory, current files included.
                if (m_ClientUpdate == 0) {
                    ReplaceEntry current = r;
                    current.digest = installedDigest;
                    lists.current.append(current);
                }
                // An install command runs from the session directory, never from the
                // installation: its program is fetched, or its copy there checked, also when
                // the installed one is current (a session that resumes after the commit).
                if (!r.hasInstalledName() && programs.contains(d.fileName))
                    needSessionCopy(d, r.fileName);
                continue;
            }
        }
        lists.replaces.append(r);
        needSessionCopy(d, r.fileName);
    }
    lists.deletes = sparingListed(m_InstallDir, lists.deletes, lines);

    // A download left by an earlier run of this session is used when it is intact.
    const QHash<QString, QString> sessionDigests = hashFiles(
        sessionFiles, [this](qreal fraction) { emit progress(installedShare + (1 - installedShare) * fraction); });
    for (const Needed &n : qAsConst(needed)) {
        const QString temp = m_TempDir + QLatin1Char('/') + n.download.fileName;
        if (sessionDigests.contains(temp) && digestMatches(sessionDigests, temp, n.download.digest))
            continue;
        lists.downloads.append(n.download);
        qDebug() << "Queueing download:" << n.key;
    }
    return true;
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   DownloadReplaceLists *lists,
                                                                                   QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Config(config)
    , m_Lists(lists)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(m_Config, &m_WorkLists);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok && taskState() == TASK_RUNNING)
        *m_Lists = m_WorkLists;
    ASyncTaskSpecification::runDone(ok);
}
