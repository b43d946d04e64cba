#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

#include <QList>

class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// The check after a download: the digest the download hashed while the bytes arrived must be
// the listed one, and the file at path must still be the one the download put there. Nothing
// is read again. A file that fails is deleted: nothing may use it. Ends inside execute().
class DownloadCheckTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    DownloadCheckTaskSpecification(const DownloadTaskSpecification *download, const QString &path,
                                   const QString &digest, QObject *parent, qreal weight);

    void execute() override;

private:
    const DownloadTaskSpecification *m_Download;
    const QString m_Path;
    const QString m_Digest;
};

// Fetches one listed file from its section's directory on the file server into the session
// directory and checks its digest: the download refuses bytes beyond the listed size and
// fetches the file again when its digest does not match, hashing the bytes once as they
// arrive; the check after it confirms that the file on disk is the one hashed. A patch that
// cannot be fetched or checked gives way to the whole file its line lists (the plan's
// fallback, which the file then keeps): only when that fails too does the task fail.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Said when a file falls back to its whole download; the details and the log show it.
    static QString fallbackMessage(const productini::PlannedFile &file, const QString &why);

    // The file stays the plan's: the task reads what to fetch from it when it runs.
    DownloadFileTaskSpecification(productini::PlannedFile *file, QNetworkAccessManager *networkManager,
                                  Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void abort(TaskSpecification *other) override;
    void makeSubtasksAndStart();

    productini::PlannedFile *m_File;
    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;

private:
    DownloadTaskSpecification *m_Download = nullptr;
    bool m_Aborted = false; // a sibling failed: no fallback, the whole list ends
};

// Fetches every file of the download list, as many at once as the configured number of
// download streams. Nothing it fetches is used before its digest matched.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Fetches what the plan marks to fetch, as it stands when the task runs.
    DownloadFileListTaskSpecification(productini::UpdatePlan *plan, QNetworkAccessManager *networkManager,
                                      Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // The bytes of the running and finished transfers against the size of the whole list,
    // what the session fetched before counted on both sides.
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    // Before execute(): where the lists tell what an earlier run already fetched (read when
    // the step starts, after the list step filled it). Its share counts as done.
    void countAsFetched(const qint64 *fetchedBytes) { m_FetchedBytes = fetchedBytes; }

    productini::UpdatePlan *m_Plan;
    QList<productini::PlannedFile *> m_Downloads; // set by execute()
    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
    qint64 m_TotalBytes = 0;
    const qint64 *m_FetchedBytes = nullptr;
    qint64 m_Fetched = 0;

protected:
    // The share of the bytes received, each file weighing its size; the files fetched before
    // are done.
    qreal subtaskProgress() const override;

private:
    // Creates the directories of the list in the session directory, each once; fails the task
    // when one cannot be made.
    bool createDirectories();
};
