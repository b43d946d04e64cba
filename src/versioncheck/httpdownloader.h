#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// One HTTP GET on a thread of its own with its own access manager. Emits the body (empty
// on any failure) once, then ends its thread and deletes itself.
class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    explicit HTTPDownloader(const QNetworkRequest &request);

signals:
    void download_available(QByteArray data);

public slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    QNetworkRequest m_Request;
};
