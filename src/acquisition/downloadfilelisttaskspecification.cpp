#include "acquisition/downloadfilelisttaskspecification.h"

#include "acquisition/downloadtaskspecification.h"
#include "productini/updateplan.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry,
                                                             QNetworkAccessManager *networkManager,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Entry(entry)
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
    const QString local = m_Config->m_TempDir + QLatin1Char('/') + m_Entry.fileName;
    auto *download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl,
                                                   m_Entry.section + QLatin1Char('/') + m_Entry.fileName,
                                                   m_Config->m_Version, local, m_Entry.size, this, 1.0);
    download->setDigest(m_Entry.digest);
    download->setSizeLimit(qMax<qint64>(0, m_Entry.size));
    download->setResumable();
    download->setShownName(m_Entry.target.isEmpty() ? m_Entry.fileName : m_Entry.target);
    addSubTask(download);
    // Weightless: it reads nothing, and the file's share is its bytes.
    addSubTask(new DownloadCheckTaskSpecification(download, local, m_Entry.digest, this, 0.0));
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
    TaskSpecification::reset();
}

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<DownloadEntry> *downloads,
                                                                     QNetworkAccessManager *networkManager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(qMax(1, config->m_Streams), weight, parent)
    , m_Downloads(downloads)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    if (m_Downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        reportFinished();
        return;
    }
    if (!createDirectories())
        return;
    emit message(QStringLiteral("Downloading files"));
    m_Fetched = m_FetchedBytes ? qMax<qint64>(0, *m_FetchedBytes) : 0;
    m_TotalBytes = 0;
    for (const DownloadEntry &entry : qAsConst(*m_Downloads))
        m_TotalBytes += qMax<qint64>(0, entry.size);
    // Each file weighs its share of the bytes; a list that names no sizes, its share of files.
    const qint64 all = m_Fetched + m_TotalBytes;
    for (const DownloadEntry &entry : qAsConst(*m_Downloads)) {
        const qreal weight = all > 0 ? qreal(qMax<qint64>(0, entry.size)) / qreal(all) : 1.0 / m_Downloads->size();
        addSubTask(new DownloadFileTaskSpecification(entry, m_NetworkManager, m_Config, this, weight));
    }
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    const QDir temp(m_Config->m_TempDir);
    QSet<QString> made{QStringLiteral(".")};
    for (const DownloadEntry &entry : qAsConst(*m_Downloads)) {
        const QString dir = QFileInfo(entry.fileName).path();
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
    m_TotalBytes = 0;
    m_Fetched = 0;
    TaskSpecification::reset();
}
