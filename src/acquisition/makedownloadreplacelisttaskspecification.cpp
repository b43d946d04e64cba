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

    // Sized before the threads start and never resized: each worker writes only the slots of the
    // indexes it drew, so the digests need no lock.
    std::vector<QString> digests(size_t(paths.size()));
    std::atomic<int> next{0};
    std::atomic<qint64> doneBytes{0};
    std::mutex mutex;
    std::condition_variable allDone;
    // Never more threads than files and at least one: 3 files on 8 cores give 3, and an
    // undetectable core count (-1) gives 1.
    const int workers = qBound(1, QThread::idealThreadCount(), paths.size());
    int running = workers;
    const auto work = [&] {
        // The shared counter hands out each index once, so a thread busy with a large file does
        // not hold up the others.
        for (int i; (i = next++) < paths.size();)
            sha512OfFile(paths[i], &digests[size_t(i)], [&](qint64 n) { doneBytes += n; });
        // The count changes under the mutex the waiter tests it with; otherwise the last
        // notification could fall between its test and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0)
            allDone.notify_one();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(work);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A false return means that 100 ms passed with workers still running, which makes the body
        // the progress tick. The lock is released around the callback so that finishing workers
        // need not wait for it.
        while (!allDone.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
            lock.unlock();
            // Files that are all empty or missing add up to 0 and must not divide; the cap covers
            // files that grew after their sizes were summed.
            if (totalBytes > 0)
                onProgress(qMin(1.0, qreal(doneBytes) / qreal(totalBytes)));
            lock.lock();
        }
    }
    // A worker counts itself out shortly before its thread ends, and destroying a thread that was
    // not joined would terminate the process.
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
        // isDir() follows links, so a link to a directory has to be ruled out separately.
        const QFileInfo info(absolute(path));
        return info.isDir() && !info.isSymLink();
    }
    QStringList entries(const QString &dir) const override
    {
        // Hidden and system entries are listed too, so a directory that holds only those does not
        // look empty.
        return QDir(absolute(dir))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Empty both for a file that could not be read and for a path that was not hashed.
    QString digest(const QString &path) const override { return m_Digests.value(path); }

    QString absolute(const QString &path) const { return m_Dir + QLatin1Char('/') + path; }
    QHash<QString, QString> m_Digests; // by relative path

private:
    QString m_Dir;
};
} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration *config, productini::UpdatePlan *plan)
    : m_ClientUpdate(config->m_ClientUpdate)
    , m_TempDir(config->m_TempDir)
    , m_InstallDir(config->m_InstallDir)
    , m_Plan(plan)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    productini::UpdatePlan &plan = *m_Plan;
    plan = productini::UpdatePlan();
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

    plan = productini::plan(ini, installation, m_ClientUpdate == 1, m_InstallDir, m_TempDir);

    // A download left by an earlier run of this session is used when it is intact.
    QStringList sessionFiles;
    for (const QString &path : productini::sessionCopies(plan)) {
        if (QFile::exists(path))
            sessionFiles << path;
    }
    const QHash<QString, QString> sessionDigests = hashFiles(
        sessionFiles, [this](qreal fraction) { emit progress(installedShare + (1 - installedShare) * fraction); });
    productini::markFetched(&plan, sessionDigests);
    plan.fetchedBytes = 0;
    for (const productini::PlannedFile &f : plan.files) {
        if (f.role != productini::PlannedFile::Current && !f.fetch)
            plan.fetchedBytes += qMax<qint64>(0, f.source.size);
    }
    for (const productini::PlannedFile *f : plan.toInstall()) {
        qDebug() << "Replacing" << f->target << "from" << f->source.name;
        if (f->canFallBack())
            qDebug() << "Whole file for" << f->target << "if its patch cannot serve:" << f->whole.name;
    }
    for (const productini::PlannedFile *f : plan.toFetch())
        qDebug() << "Queueing download:" << f->source.name;
    for (const DeleteEntry &d : qAsConst(plan.deletes))
        qDebug() << "Deleting" << d.path << (d.recursive ? "with what it holds" : "");
    return true;
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   productini::UpdatePlan *plan,
                                                                                   QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Config(config)
    , m_Plan(plan)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(m_Config, &m_WorkPlan);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok && taskState() == TASK_RUNNING)
        *m_Plan = m_WorkPlan;
    ASyncTaskSpecification::runDone(ok);
}
