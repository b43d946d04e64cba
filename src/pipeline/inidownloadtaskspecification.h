#pragma once

#include "settings/configuration.h"
#include "tasks/composedtaskspecification.h"

#include <QString>

class CheckSignatureTaskSpecification;
class QNetworkAccessManager;

// First step of every update: makes sure the session directory holds the product ini of the
// target version, unpacked, with its signature, and that the signature is valid. Fetches the
// packed ini and the signature only when they are not there yet. When what an earlier run
// left fails the check, all three are fetched again once in the same run; only files fetched
// in this run that fail it end the task.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent,
                                 qreal weight);

    // "hrw_client_linux_x86.ini" in the client stage, "update_linux_x86.ini" in the updater stage.
    static QString iniName(int clientUpdate) { return Configuration::productIniName(clientUpdate); }
    static QString packedName(int clientUpdate) { return iniName(clientUpdate) + QStringLiteral("._lzma2_"); }
    static QString signatureName(int clientUpdate) { return iniName(clientUpdate) + QStringLiteral(".sig"); }

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
    bool m_UsedCache = false;   // the running check is of an ini or signature from an earlier run
    bool m_Refetching = false;  // the cached files failed: the sub-tasks start over with fresh ones
    bool m_Refetched = false;   // once a run

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);
};
