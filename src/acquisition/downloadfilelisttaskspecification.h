#pragma once

#include "productini/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

#include <QList>

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// Fetches one listed file from its section's directory on the file server into the session
// directory and checks its digest: the download refuses bytes beyond the listed size and
// fetches the file again when its digest does not match; the check after it confirms what
// lies on disk, and a file that fails it is deleted.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *networkManager,
                                  Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

    DownloadEntry m_Entry;
    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);
};

// Fetches every file of the download list, as many at once as the configured number of
// download streams. Nothing it fetches is used before its digest matched.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileListTaskSpecification(QList<DownloadEntry> *downloads, QNetworkAccessManager *networkManager,
                                      Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // The bytes of the running and finished transfers against the size of the whole list.
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;

    QList<DownloadEntry> *m_Downloads;
    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
    qint64 m_TotalBytes = 0;

private:
    // Creates the directories of the list in the session directory, each once; fails the task
    // when one cannot be made.
    bool createDirectories();
};
