#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// One HTTP GET on a thread of its own with its own access manager. Emits the body (empty
// on any failure, including timeoutMs without any data) once, then ends its thread and
// deletes itself.
class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    HTTPDownloader(const QNetworkRequest &request, int timeoutMs);

signals:
    void download_available(QByteArray data);

public slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    QNetworkRequest m_Request;
    int m_TimeoutMs;
};
