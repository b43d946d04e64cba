#pragma once

#include "acquisition/sha512.h"
#include "tasks/taskspecification.h"

#include <QFile>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file of the update file server over HTTP into a local path.
// Retries up to four times (a failed status, a network or write error, a stall of 16
// download-progress polls), then fails and leaves no file. Given a digest, it hashes the
// bytes as they arrive and a mismatch is one more failed attempt; given a size limit, a
// transfer that goes past it stops at once and is one too. Otherwise it checks nothing
// about the content: a signature check follows it.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // baseUrl (ending in "/") is the file server's, url the server path below the version
    // directory; expectedSize is -1 when unknown.
    DownloadTaskSpecification(QNetworkAccessManager *networkManager, const QString &baseUrl, const QString &url,
                              int version, const QString &fileName, qint64 expectedSize, QObject *parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

    // Both before execute(). An empty digest checks nothing; a negative limit allows any size.
    void setDigest(const QString &digest);
    void setSizeLimit(qint64 limit);

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void cancel() override;
    void abort(TaskSpecification *other) override;
    virtual void downloadFinished();

    QNetworkAccessManager *m_NetworkManager;
    QNetworkReply *m_Reply = nullptr;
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

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    void startDownload();
    void stopDownload();
    // Lets go of the current reply without hearing from it again.
    void dropReply();
    bool readAvailable();
    void handleDownloadError(const QString &reason);
};
