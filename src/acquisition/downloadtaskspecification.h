#pragma once

#include "signing/sha512.h"
#include "tasks/taskspecification.h"
#include "versioncheck/transferrules.h"

#include <QFile>
#include <QString>
#include <QUrl>

class HttpTransfer;
class QNetworkAccessManager;

// A file a download put under its final name after its bytes matched the digest as they
// arrived: the digest, and which file it was then, so that a later step can tell it is still
// that file without reading it again.
struct VerifiedFile
{
    QString digest; // empty: nothing was verified
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;

    // Whether path holds that file now, as it was renamed there.
    bool isAt(const QString &path) const;
};

// Fetches one file of the update file server over HTTP into a local path.
// The bytes go to the file's partial name; the file itself appears, by an atomic rename
// after an fsync, only when the transfer ended without error with all the announced bytes
// (and matched the digest, if given). A file of that name from before stays untouched
// until then, so a kill or a power cut never leaves a short file under the final name.
// Retries up to four times (a failed status, a network or write error, a stall of 16
// download-progress polls, less than the minimum rate over its window), then fails. Given a
// digest, it hashes the bytes as they arrive and a mismatch is one more failed attempt;
// given a size limit, a transfer that goes past it stops at once and is one too. Each attempt
// has a deadline (HttpTransfer): the size still to come at the minimum rate plus an
// allowance, or a fixed one when the size is not known; a reply in any encoding but identity,
// or with headers past their bound, fails it too. Otherwise it checks nothing about the
// content: a signature check follows it.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // baseUrl (ending in "/") is the file server's, url the server path below the version
    // directory; expectedSize is -1 when unknown. The manager only carries the session's
    // proxy: the transfer itself goes through libcurl.
    DownloadTaskSpecification(QNetworkAccessManager *networkManager, const QString &baseUrl, const QString &url,
                              int version, const QString &fileName, qint64 expectedSize, QObject *parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

    // Both before execute(). An empty digest checks nothing; a negative limit allows any size.
    void setDigest(const QString &digest);
    void setSizeLimit(qint64 limit);
    // Before execute(): the partial file stays when the transfer is cut off, and the next
    // attempt, in this run or a later one, asks for the rest only. Without it every attempt
    // starts from zero and a failed one removes its partial file.
    void setResumable();
    // Before execute(): a 404 is an answer, not a failure: the task finishes at once with no
    // file under the name (a copy from before is removed, as it is not the server's), for a
    // file a server of before does not have. Every other failure stays one.
    void setMayBeAbsent() { m_MayBeAbsent = true; }
    // Whether the last run ended with the server saying it has no such file.
    bool absent() const { return m_Absent; }
    // Before execute(): the least a running transfer must deliver (checked at each progress
    // poll, like the stall); 1 KiB a minute unless a test wants it sooner.
    void setMinimumRate(MinimumRate rate) { m_Pace.setRate(rate); }
    // Before execute(): the name the user knows the file by (the installed path it becomes),
    // for the reason of a failure; the server path unless set.
    void setShownName(const QString &name) { m_ShownName = name; }
    // What the last transfer verified and put in place (its digest empty when none did).
    const VerifiedFile &verifiedFile() const { return m_Verified; }
    // Why the last attempt failed (empty while none has).
    const QString &lastError() const { return m_LastError; }
    static QString partialPath(const QString &fileName);
    // The deadline of an attempt at a file whose size is not known, and the time an attempt
    // at a known size gets on top of that size at the minimum rate.
    static constexpr qint64 unknownSizeDeadlineMs = 5 * 60000;
    static constexpr qint64 deadlineAllowanceMs = 2 * 60000;
    // The deadline of an attempt that asks for `bytes` (-1: not known) at this task's rate.
    qint64 attemptDeadlineMs(qint64 bytes) const;

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void cancel() override;
    void abort(TaskSpecification *other) override;
    virtual void downloadFinished();

    QNetworkAccessManager *m_NetworkManager;
    HttpTransfer *m_Reply = nullptr;
    int m_TimeoutCount = 0;
    QString m_BaseUrl;
    QString m_Url;
    int m_Version;
    QFile m_File;
    int m_Attempts = 0;
    qint64 m_LastBytesReceived = 0;
    qint64 m_BytesTotal;
    qint64 m_ExpectedSize;
    qint64 m_BytesReceived = 0;
    QString m_Digest;
    qint64 m_SizeLimit = -1;
    Sha512 m_Hash;
    QString m_Target;        // the complete file; m_File is its partial name
    VerifiedFile m_Verified; // set when a digest matched and the file took its name
    bool m_Resumable = false;
    bool m_MayBeAbsent = false;
    bool m_Absent = false;
    qint64 m_ResumeFrom = 0; // the offset the current request asked for; 0: the whole file
    RateWatch m_Pace;        // of the current request
    qint64 m_AttemptDeadlineMs = 0; // of the current request
    QString m_ShownName;
    QString m_Failure; // why the last attempt failed, in words for the user
    QString m_LastError;

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    // The file's URL: the base URL, the version and each part of the name percent-encoded.
    QUrl requestUrl() const;
    void startDownload();
    void stopDownload();
    // Lets go of the current reply without hearing from it again.
    void dropReply();
    bool readAvailable();
    // `reason` for the log and the details, `why` (the reason unless given) for the user.
    void handleDownloadError(const QString &reason, const QString &why = QString());
    // Flushes the partial file to the disk and closes it; false (and reason) on a write error.
    bool syncAndClose(QString &reason);
    // Gives the complete partial file its final name, replacing one from before at once.
    bool moveToTarget(QString &reason);
    // Keeps what an earlier attempt received if it can be continued, and hashes it; the
    // offset to ask from, 0 when the transfer starts over.
    qint64 keptBytes();
    void discardPartial();
    // The server sent the whole file although the rest was asked for.
    void restartFromZero();
    bool rangeAccepted() const;
    // The server has no such file and the caller allows that.
    void finishAbsent();
};
