#include "acquisition/downloadtaskspecification.h"

#include "productini/filenames.h"
#include "settings/testhooks.h"
#include "versioncheck/httptransfer.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Failed attempts after which a download gives up; one task makes at most five requests.
const int maxRetries = 4;
// Progress polls without data before a transfer counts as stalled (the 16th poll restarts it).
const int stallPolls = 15;
const qint64 chunkSize = 4096;

bool statOf(const QString &path, struct stat *st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0 && S_ISREG(st->st_mode);
}

qint64 mtimeNs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
}

VerifiedFile verifiedAt(const QString &path, const QString &digest)
{
    struct stat st;
    VerifiedFile out;
    if (!statOf(path, &st))
        return out;
    out.digest = digest;
    out.device = quint64(st.st_dev);
    out.inode = quint64(st.st_ino);
    out.size = qint64(st.st_size);
    out.modifiedNs = mtimeNs(st);
    return out;
}
} // namespace

bool VerifiedFile::isAt(const QString &path) const
{
    struct stat st;
    return !digest.isEmpty() && statOf(path, &st) && quint64(st.st_dev) == device && quint64(st.st_ino) == inode
           && qint64(st.st_size) == size && mtimeNs(st) == modifiedNs;
}

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *networkManager, const QString &baseUrl,
                                                     const QString &url, int version, const QString &fileName,
                                                     qint64 expectedSize, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_NetworkManager(networkManager)
    , m_BaseUrl(baseUrl)
    , m_Url(url)
    , m_Version(version)
    , m_File(partialPath(fileName))
    , m_BytesTotal(expectedSize)
    , m_ExpectedSize(expectedSize)
    , m_Target(fileName)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    dropReply();
}

void DownloadTaskSpecification::setDigest(const QString &digest)
{
    m_Digest = digest;
}

void DownloadTaskSpecification::setSizeLimit(qint64 limit)
{
    m_SizeLimit = limit;
}

void DownloadTaskSpecification::setResumable()
{
    m_Resumable = true;
}

QString DownloadTaskSpecification::partialPath(const QString &fileName)
{
    return filenames::partial(fileName);
}

qint64 DownloadTaskSpecification::keptBytes()
{
    // Opened with truncation then: whatever an earlier run left there is not trusted.
    if (!m_Resumable)
        return 0;
    const QFileInfo info(m_File.fileName());
    if (!info.isFile() || info.size() <= 0)
        return 0;
    const qint64 kept = info.size();
    // Bytes beyond the listed size are not the listed file; all of it could be, but is
    // rarer than a transfer cut short, so it is fetched again rather than trusted.
    const qint64 limit = m_SizeLimit >= 0 ? m_SizeLimit : m_ExpectedSize;
    if (limit >= 0 && kept >= limit) {
        qDebug() << "Discarding" << m_File.fileName() << "of" << kept << "bytes, listed" << limit;
        discardPartial();
        return 0;
    }
    if (!m_Digest.isEmpty()) {
        QFile in(m_File.fileName());
        if (!in.open(QIODevice::ReadOnly)) {
            discardPartial();
            return 0;
        }
        char buffer[chunkSize];
        qint64 n;
        while ((n = in.read(buffer, chunkSize)) > 0)
            m_Hash.addData(buffer, n);
        if (n < 0) {
            discardPartial();
            return 0;
        }
    }
    return kept;
}

void DownloadTaskSpecification::discardPartial()
{
    if (m_File.isOpen())
        m_File.close();
    m_File.remove();
    // What was hashed of it is no prefix of the download that starts afresh.
    m_Hash.reset();
}

void DownloadTaskSpecification::restartFromZero()
{
    qDebug() << "Range not honoured, starting" << m_Url << "from zero";
    m_File.resize(0);
    m_Hash.reset();
    m_ResumeFrom = 0;
    m_BytesReceived = 0;
    m_LastBytesReceived = 0;
    m_Pace.start(0);
    setProgress(0);
}

bool DownloadTaskSpecification::rangeAccepted() const
{
    // "bytes N-M/T": anything else would put the bytes at the wrong place.
    const QByteArray range = m_Reply->header("content-range").trimmed();
    return range.startsWith("bytes " + QByteArray::number(m_ResumeFrom) + '-');
}

void DownloadTaskSpecification::dropReply()
{
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        // Stops the transfer and closes its connection now; the object may be the sender of
        // the signal being handled, so it goes later.
        m_Reply->abort();
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
}

QUrl DownloadTaskSpecification::requestUrl() const
{
    // Names may hold "#", "?", "%" or spaces: each path part is encoded on its own, the base
    // URL stays as configured.
    QString path = QString::fromLatin1(QUrl::toPercentEncoding(QString::number(m_Version)));
    for (const QString &part : m_Url.split(QLatin1Char('/')))
        path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(part));
    return QUrl(m_BaseUrl + path, QUrl::TolerantMode);
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_Url;
    emit message(QStringLiteral("Downloading %1").arg(m_ShownName.isEmpty() ? m_Url : m_ShownName));
    setRunning();
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    m_Verified = VerifiedFile();
    m_Absent = false;
    m_Hash.reset();
    m_ResumeFrom = keptBytes();
    const QIODevice::OpenMode mode =
        m_ResumeFrom > 0 ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!m_File.open(mode)) {
        reportFailed(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        return;
    }
    const QUrl url = requestUrl();
    HttpGet::Request request;
    request.url = url;
    if (m_ResumeFrom > 0) {
        qDebug() << "Requesting the rest of" << url << "from byte" << m_ResumeFrom;
        request.headers.append("Range: bytes=" + QByteArray::number(m_ResumeFrom) + '-');
        m_BytesReceived = m_LastBytesReceived = m_ResumeFrom;
        if (m_BytesTotal > 0)
            setProgress(qMin(1.0, qreal(m_BytesReceived) / qreal(m_BytesTotal)));
    } else {
        qDebug() << "Requesting download of" << url;
    }
    request.proxy = curlProxyFor(m_NetworkManager->proxy());
    // The transfer stops itself before a byte past the limit reaches the file (a reply that
    // announces more is refused at its headers).
    request.limits.maxBodyBytes = m_SizeLimit;
    request.limits.resumedFrom = m_ResumeFrom;
    // From the whole listed size (a server that ignores the range sends all of it); a size
    // limit alone is a cap, not a size, and would allow days.
    m_AttemptDeadlineMs = attemptDeadlineMs(m_ExpectedSize);
    request.limits.deadlineMs = m_AttemptDeadlineMs;
    m_Reply = new HttpTransfer(request, this);
    m_Pace.start(m_BytesReceived);
    connect(m_Reply, &HttpTransfer::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &HttpTransfer::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &HttpTransfer::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
    m_Reply->start();
}

qint64 DownloadTaskSpecification::attemptDeadlineMs(qint64 bytes) const
{
    const MinimumRate rate = m_Pace.rate();
    const qint64 ms = transferDeadlineMs(bytes, rate.bytes, rate.windowMs, deadlineAllowanceMs, unknownSizeDeadlineMs);
    return TestHooks::transferDeadlineMs(ms);
}

void DownloadTaskSpecification::stopDownload()
{
    dropReply();
    m_Pace.stop();
    m_TimeoutCount = 0;
    if (m_File.isOpen())
        m_File.close();
    // A resumable partial file keeps what arrived, for the next attempt to continue.
    if (!m_Resumable)
        m_File.remove();
    m_ResumeFrom = 0;
    m_LastBytesReceived = 0;
    m_BytesReceived = 0;
    m_BytesTotal = m_ExpectedSize;
    setProgress(0);
}

void DownloadTaskSpecification::handleDownloadError(const QString &reason, const QString &why)
{
    stopDownload();
    m_LastError = reason;
    emit message(reason);
    m_Failure = why.isEmpty() ? reason : why;
    if (m_Attempts++ < maxRetries) {
        startDownload();
        return;
    }
    reportFailed(QStringLiteral("Could not download %1: %2").arg(m_ShownName.isEmpty() ? m_Url : m_ShownName, m_Failure));
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    // Only a size the caller did not know is taken from the server.
    if (bytesTotal > 0 && m_BytesTotal == -1)
        m_BytesTotal = m_ResumeFrom + bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const int code = m_Reply->status();
    if (code == 0)
        return;
    // Redirects are not followed: the server must answer the path itself.
    if (code == 200) {
        if (m_ResumeFrom > 0)
            restartFromZero();
        onDownloadProgress(0, m_Reply->contentLength());
        return;
    }
    if (code == 206 && m_ResumeFrom > 0 && rangeAccepted()) {
        onDownloadProgress(0, m_Reply->contentLength());
        return;
    }
    if (code == 404 && m_MayBeAbsent) {
        finishAbsent();
        return;
    }
    // What was kept may be what the server objects to: the next attempt starts from zero.
    if (m_ResumeFrom > 0)
        discardPartial();
    handleDownloadError(QStringLiteral("%1 returned %2").arg(m_Url).arg(code),
                        QStringLiteral("the server answered %1 for %2")
                            .arg(code)
                            .arg(requestUrl().toDisplayString(QUrl::RemoveUserInfo)));
}

void DownloadTaskSpecification::finishAbsent()
{
    stopDownload();
    m_File.remove();
    // Whatever an earlier run left under the name would otherwise pass for the server's file.
    if (::unlink(QFile::encodeName(m_Target).constData()) != 0 && errno != ENOENT) {
        const int code = errno;
        reportFailed(QStringLiteral("Could not remove %1: %2")
                         .arg(m_Target, QString::fromLocal8Bit(std::strerror(code))));
        return;
    }
    m_Absent = true;
    qDebug() << "Not on the server:" << m_Url;
    emit message(QStringLiteral("%1 is not on the server").arg(m_Url));
    reportFinished();
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    switch (m_Reply->error()) {
    case HttpGet::NoError:
        break;
    case HttpGet::TooLarge:
        // What the file server sends past the listed size is not the listed file.
        discardPartial();
        handleDownloadError(QStringLiteral("%1 is larger than %2 bytes").arg(m_Url).arg(m_SizeLimit),
                            QStringLiteral("the server sent more than the %1 bytes listed").arg(m_SizeLimit));
        return;
    case HttpGet::DeadlinePassed:
        handleDownloadError(
            QStringLiteral("file %1 took longer than %2 s").arg(m_Url).arg(m_AttemptDeadlineMs / 1000.0),
            QStringLiteral("it took longer than %1 s").arg(m_AttemptDeadlineMs / 1000.0));
        return;
    default:
        handleDownloadError(m_Reply->errorString(),
                            m_Reply->unreachable()
                                ? QStringLiteral("the update server could not be reached: %1").arg(m_Reply->failure())
                                : m_Reply->failure());
        return;
    }
    if (!readAvailable())
        return;
    // A connection closed early can end a reply without an error; what arrived is then
    // only the start of the announced body.
    const qint64 length = m_Reply->contentLength();
    if (length >= 0 && m_BytesReceived - m_ResumeFrom < length) {
        handleDownloadError(QStringLiteral("%1 ended after %2 of %3 bytes")
                                .arg(m_Url)
                                .arg(m_BytesReceived - m_ResumeFrom)
                                .arg(length),
                            QStringLiteral("the connection closed after %1 of %2 bytes")
                                .arg(m_BytesReceived - m_ResumeFrom)
                                .arg(length));
        return;
    }
    m_Reply->deleteLater();
    m_Reply = nullptr;
    QString reason;
    if (!syncAndClose(reason)) {
        m_File.remove();
        handleDownloadError(reason);
        return;
    }
    // Bytes that do not match the digest the caller was given are never left behind.
    const QString digest = m_Digest.isEmpty() ? QString() : m_Hash.hexResult();
    if (!m_Digest.isEmpty() && digest.compare(m_Digest, Qt::CaseInsensitive) != 0) {
        qDebug() << "Digest mismatch for" << m_File.fileName();
        m_File.remove();
        handleDownloadError(QStringLiteral("Signature check failed for %1").arg(m_Target),
                            QStringLiteral("what arrived does not match the release's digest"));
        return;
    }
    if (!moveToTarget(reason)) {
        handleDownloadError(reason);
        return;
    }
    if (!m_Digest.isEmpty())
        m_Verified = verifiedAt(m_Target, digest);
    // The path as the file server logs it, then where the file now is.
    TestHooks::event("downloaded", requestUrl().path(QUrl::FullyEncoded) + QLatin1Char(' ') + m_Target);
    downloadFinished();
}

bool DownloadTaskSpecification::syncAndClose(QString &reason)
{
    // The last buffered bytes reach the file only here; without the fsync a power cut after
    // the rename could leave the final name with blocks that never reached the disk.
    bool ok = m_File.flush();
    if (!ok)
        reason = m_File.errorString();
    if (ok && ::fsync(m_File.handle()) != 0) {
        const int code = errno;
        ok = false;
        reason = QStringLiteral("Could not flush %1: %2")
                     .arg(m_File.fileName(), QString::fromLocal8Bit(std::strerror(code)));
    }
    m_File.close();
    if (ok && m_File.error() != QFileDevice::NoError) {
        ok = false;
        reason = m_File.errorString();
    }
    return ok;
}

bool DownloadTaskSpecification::moveToTarget(QString &reason)
{
    // rename(2) replaces an existing file atomically, where QFile::rename() refuses to.
    const QByteArray from = QFile::encodeName(m_File.fileName());
    const QByteArray to = QFile::encodeName(m_Target);
    if (std::rename(from.constData(), to.constData()) == 0)
        return true;
    const int code = errno;
    reason = QStringLiteral("Could not rename %1 to %2: %3")
                 .arg(m_File.fileName(), m_Target, QString::fromLocal8Bit(std::strerror(code)));
    return false;
}

bool DownloadTaskSpecification::readAvailable()
{
    while (m_Reply) {
        m_TimeoutCount = 0;
        const qint64 available = m_Reply->bytesAvailable();
        if (available <= 0)
            return true;
        char buffer[chunkSize];
        const qint64 read = m_Reply->read(buffer, qMin(chunkSize, available));
        if (read == 0)
            return true;
        if (read < 0) {
            handleDownloadError(m_Reply->errorString());
            return false;
        }
        // A server that sends more than the file's size would otherwise fill the disk.
        if (m_SizeLimit >= 0 && m_BytesReceived + read > m_SizeLimit) {
            discardPartial();
            handleDownloadError(QStringLiteral("%1 is larger than %2 bytes").arg(m_Url).arg(m_SizeLimit),
                                QStringLiteral("the server sent more than the %1 bytes listed").arg(m_SizeLimit));
            return false;
        }
        const qint64 written = m_File.write(buffer, read);
        if (written < 0) {
            handleDownloadError(m_File.errorString());
            return false;
        }
        if (written < read) {
            handleDownloadError(QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                                    .arg(m_File.fileName())
                                    .arg(read)
                                    .arg(written));
            return false;
        }
        m_BytesReceived += read;
        if (!m_Digest.isEmpty())
            m_Hash.addData(buffer, read);
        if (m_BytesTotal > 0)
            setProgress(qMin(1.0, qreal(m_BytesReceived) / qreal(m_BytesTotal)));
    }
    return true;
}

void DownloadTaskSpecification::downloadFinished()
{
    const bool exists = QFile::exists(m_Target);
    qDebug() << "Download finished:" << m_Url << m_Target << (m_File.isOpen() ? "true" : "false")
             << (exists ? "true" : "false");
    // Only an outside deletion can remove the file we just wrote; count it as a failed attempt.
    if (!exists) {
        handleDownloadError(QStringLiteral("Downloaded file %1 is missing").arg(m_Target));
        return;
    }
    emit message(QStringLiteral("Downloading %1 finished").arg(m_ShownName.isEmpty() ? m_Url : m_ShownName));
    reportFinished();
}

void DownloadTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    done = quint64(m_BytesReceived);
    total = m_BytesTotal < 0 ? 0 : quint64(m_BytesTotal);
    speed = quint64(m_BytesReceived - m_LastBytesReceived);
    m_LastBytesReceived = m_BytesReceived;
    downloading = false;
    if (taskState() == TASK_RUNNING && m_Reply) {
        if (m_TimeoutCount++ >= stallPolls) {
            handleDownloadError(QStringLiteral("file %1 timed out").arg(m_Url),
                                QStringLiteral("nothing arrived for %1 s").arg(stallPolls + 1));
        } else if (m_Pace.tooSlow(m_BytesReceived)) {
            const MinimumRate rate = m_Pace.rate();
            handleDownloadError(QStringLiteral("file %1 is too slow: less than %2 bytes in %3 s")
                                    .arg(m_Url)
                                    .arg(rate.bytes)
                                    .arg(rate.windowMs / 1000.0),
                                QStringLiteral("less than %1 bytes arrived in %2 s")
                                    .arg(rate.bytes)
                                    .arg(rate.windowMs / 1000.0));
        } else {
            downloading = true;
        }
    }
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (taskState() == TASK_RUNNING) {
        stopDownload();
        reportCanceled();
    }
}

void DownloadTaskSpecification::abort(TaskSpecification *)
{
    if (m_Reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_Url));
        stopDownload();
    }
    reportFailed();
}

void DownloadTaskSpecification::reset()
{
    stopDownload();
    m_Attempts = 0;
    TaskSpecification::reset();
}
