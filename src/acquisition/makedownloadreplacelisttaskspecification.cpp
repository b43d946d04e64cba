#include "acquisition/makedownloadreplacelisttaskspecification.h"

#include "signing/sha512.h"
#include "productini/updateplan.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Share of the progress for hashing the installation; the rest is for the session files.
const qreal installedShare = 0.9;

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

// The installation as the plan sees it: the file system, and the digests hashed before.
class InstallationOnDisk : public productini::InstalledTree
{
public:
    explicit InstallationOnDisk(const QString &dir)
        : m_Dir(dir)
    {
    }
    bool exists(const QString &path) const override { return QFileInfo::exists(absolute(path)); }
    bool isDirectory(const QString &path) const override
    {
        const QFileInfo info(absolute(path));
        return info.isDir() && !info.isSymLink();
    }
    QStringList entries(const QString &dir) const override
    {
        return QDir(absolute(dir))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    QString digest(const QString &path) const override { return m_Digests.value(path); }

    QString absolute(const QString &path) const { return m_Dir + QLatin1Char('/') + path; }
    QHash<QString, QString> m_Digests; // by relative path

private:
    QString m_Dir;
};
} // namespace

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

    // The ini was checked against its signature and unpacked under a size cap before.
    QFile file(iniPath);
    productini::ProductIni ini;
    QString error;
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    if (!productini::parse(file.readAll(), &ini, &error)) {
        emit message(error);
        return false;
    }
    for (const QString &section : qAsConst(ini.invalidLines))
        emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));

    InstallationOnDisk installation(m_InstallDir);
    const QStringList installed = productini::filesToHash(ini, installation);
    QStringList paths;
    for (const QString &rel : installed)
        paths << installation.absolute(rel);
    const QHash<QString, QString> installedDigests =
        hashFiles(paths, [this](qreal fraction) { emit progress(installedShare * fraction); });
    for (const QString &rel : installed)
        installation.m_Digests.insert(rel, installedDigests.value(installation.absolute(rel)));

    lists = productini::plan(ini, installation, m_ClientUpdate == 1, m_InstallDir);

    // A download left by an earlier run of this session is used when it is intact.
    QStringList sessionFiles;
    QSet<QString> sessionSeen;
    for (const DownloadEntry &d : qAsConst(lists.downloads)) {
        const QString temp = m_TempDir + QLatin1Char('/') + d.fileName;
        if (!sessionSeen.contains(temp) && QFile::exists(temp)) {
            sessionSeen.insert(temp);
            sessionFiles << temp;
        }
    }
    const QHash<QString, QString> digestsByPath = hashFiles(
        sessionFiles, [this](qreal fraction) { emit progress(installedShare + (1 - installedShare) * fraction); });
    QHash<QString, QString> sessionDigests;
    for (auto it = digestsByPath.cbegin(); it != digestsByPath.cend(); ++it)
        sessionDigests.insert(it.key().mid(m_TempDir.size() + 1), it.value());
    const QList<DownloadEntry> missing = productini::missingDownloads(lists.downloads, sessionDigests);
    lists.fetchedBytes = 0;
    for (const DownloadEntry &d : qAsConst(lists.downloads))
        lists.fetchedBytes += qMax<qint64>(0, d.size);
    for (const DownloadEntry &d : missing)
        lists.fetchedBytes -= qMax<qint64>(0, d.size);
    lists.downloads = missing;
    for (const ReplaceEntry &r : qAsConst(lists.replaces))
        qDebug() << "Replacing" << r.targetName() << "from" << (r.hasPatch() ? r.patchName : r.fileName);
    for (const DownloadEntry &d : qAsConst(lists.downloads))
        qDebug() << "Queueing download:" << d.fileName;
    for (const DeleteEntry &d : qAsConst(lists.deletes))
        qDebug() << "Deleting" << d.path << (d.recursive ? "with what it holds" : "");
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
