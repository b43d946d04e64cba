#include "acquisition/downloadfilelisttaskspecification.h"

#include "acquisition/downloadtaskspecification.h"
#include "productini/updateplan.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(productini::PlannedFile *file,
                                                             QNetworkAccessManager *networkManager,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_File(file)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    const productini::Source &source = m_File->source;
    auto *download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, source.serverPath,
                                                   m_Config->m_Version, source.sessionPath, source.size, this, 1.0);
    download->setDigest(source.digest);
    download->setSizeLimit(qMax<qint64>(0, source.size));
    download->setResumable();
    download->setShownName(m_File->target.isEmpty() ? source.name : m_File->target);
    addSubTask(download);
    // Weightless: it reads nothing, and the file's share is its bytes.
    m_Download = download;
    addSubTask(new DownloadCheckTaskSpecification(download, source.sessionPath, source.digest, this, 0.0));
    startSubtasks();
}

DownloadCheckTaskSpecification::DownloadCheckTaskSpecification(const DownloadTaskSpecification *download,
                                                               const QString &path, const QString &digest,
                                                               QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Download(download)
    , m_Path(path)
    , m_Digest(digest)
{
}

void DownloadCheckTaskSpecification::execute()
{
    setRunning();
    const VerifiedFile &verified = m_Download->verifiedFile();
    const bool pass = productini::digestMatches(verified.digest, m_Digest) && verified.isAt(m_Path);
    qDebug() << "SHA512 check:" << m_Digest << verified.digest << "=>" << (pass ? "true" : "false");
    if (pass) {
        reportFinished();
        return;
    }
    // The file changed on disk after its download was verified; nothing may use it.
    qDebug() << "Signature check failed for" << m_Path;
    QFile::remove(m_Path);
    reportFailed(QStringLiteral("Signature check failed for %1").arg(m_Path));
}

void DownloadFileTaskSpecification::reset()
{
    clearSubtasks();
    m_Download = nullptr;
    m_Aborted = false;
    TaskSpecification::reset();
}

QString DownloadFileTaskSpecification::fallbackMessage(const productini::PlannedFile &file, const QString &why)
{
    return QStringLiteral("The patch %1 for %2 cannot be used (%3); fetching the whole file %4 instead")
        .arg(file.source.serverPath, file.target, why, file.whole.serverPath);
}

void DownloadFileTaskSpecification::abort(TaskSpecification *other)
{
    m_Aborted = true;
    ComposedTaskSpecification::abort(other);
}

void DownloadFileTaskSpecification::subtasksDone()
{
    if (combinedState() != TASK_FAILED || cancelRequested() || m_Aborted || !m_File->canFallBack()) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // The patch is missing on the server, refused, or damaged on every attempt: the same
    // release's whole file serves instead, in this session. What the patch left is no use.
    QString why = m_Download && !m_Download->lastError().isEmpty() ? m_Download->lastError() : firstFailureReason();
    const QString text = fallbackMessage(*m_File, why);
    qWarning().noquote() << text;
    emit message(text);
    TestHooks::event("fallback", m_File->whole.serverPath);
    QFile::remove(m_File->source.sessionPath);
    QFile::remove(DownloadTaskSpecification::partialPath(m_File->source.sessionPath));
    m_File->fallBack();
    // Its directory in the session need not be the patch's.
    QDir().mkpath(QFileInfo(m_File->source.sessionPath).absolutePath());
    clearSubtasks();
    m_Download = nullptr;
    makeSubtasksAndStart();
}

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(productini::UpdatePlan *plan,
                                                                     QNetworkAccessManager *networkManager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(qMax(1, config->m_Streams), weight, parent)
    , m_Plan(plan)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    m_Downloads = m_Plan->toFetch();
    if (m_Downloads.isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        reportFinished();
        return;
    }
    if (!createDirectories())
        return;
    emit message(QStringLiteral("Downloading files"));
    m_Fetched = m_FetchedBytes ? qMax<qint64>(0, *m_FetchedBytes) : 0;
    m_TotalBytes = 0;
    for (const productini::PlannedFile *file : qAsConst(m_Downloads))
        m_TotalBytes += qMax<qint64>(0, file->source.size);
    // Each file weighs its share of the bytes; a list that names no sizes, its share of files.
    const qint64 all = m_Fetched + m_TotalBytes;
    for (productini::PlannedFile *file : qAsConst(m_Downloads)) {
        const qreal weight =
            all > 0 ? qreal(qMax<qint64>(0, file->source.size)) / qreal(all) : 1.0 / m_Downloads.size();
        addSubTask(new DownloadFileTaskSpecification(file, m_NetworkManager, m_Config, this, weight));
    }
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    const QDir temp(m_Config->m_TempDir);
    QSet<QString> made{QStringLiteral(".")};
    for (const productini::PlannedFile *file : qAsConst(m_Downloads)) {
        const QString dir = QFileInfo(file->source.name).path();
        if (made.contains(dir))
            continue;
        if (!temp.mkpath(dir)) {
            reportFailed(QStringLiteral("Could not create dir %1").arg(temp.canonicalPath() + QLatin1Char('/') + dir));
            return false;
        }
        made.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                                            bool &downloading)
{
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    // A file that fell back to its whole download counts with that size from then on.
    m_TotalBytes = 0;
    for (const productini::PlannedFile *file : qAsConst(m_Downloads))
        m_TotalBytes += qMax<qint64>(0, file->source.size);
    done += quint64(m_Fetched);
    total = quint64(m_Fetched + m_TotalBytes);
}

qreal DownloadFileListTaskSpecification::subtaskProgress() const
{
    const qint64 all = m_Fetched + m_TotalBytes;
    return ComposedTaskSpecification::subtaskProgress() + (all > 0 ? qreal(m_Fetched) / qreal(all) : 0.0);
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubtasks();
    // The plan may be made anew before the next run: nothing of this one is kept.
    m_Downloads.clear();
    m_TotalBytes = 0;
    m_Fetched = 0;
    TaskSpecification::reset();
}
