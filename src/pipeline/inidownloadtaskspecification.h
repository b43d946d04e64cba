#pragma once

#include "productini/filenames.h"
#include "settings/configuration.h"
#include "tasks/composedtaskspecification.h"

#include <QByteArray>
#include <QString>

class CheckSignatureTaskSpecification;
class QNetworkAccessManager;

// First step of every update: fetches the packed product ini of the target version and its
// signature, unpacks the ini into the session directory and checks the signature. Every run
// fetches both again (they are small): a release the maker replaced since the session began
// reaches it, and the later steps keep only the downloads that still match its digests. An
// ini that fails its check ends the run and is removed with its signature and packed file,
// so that no copy from an earlier run is trusted in its place.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent,
                                 qreal weight);

    // "hrw_client_linux_x86.ini" in the client stage, "update_linux_x86.ini" in the updater stage.
    static QString iniName(int clientUpdate) { return Configuration::productIniName(clientUpdate); }
    static QString packedName(int clientUpdate) { return filenames::packed(iniName(clientUpdate)); }
    static QString signatureName(int clientUpdate) { return filenames::signature(iniName(clientUpdate)); }
    // The SHA-256 signature, fetched in both stages: required for the client's ini, checked for
    // the updater's where the server has one (releases made before have none for it, and
    // installed updaters read it with the SHA-1 one alone).
    static QString signature256Name(int clientUpdate) { return filenames::signature256(iniName(clientUpdate)); }

    // Bounds for what nothing vouches for before the check; the ini is read whole after it.
    static constexpr qint64 packedIniLimit = qint64(64) << 20;
    static constexpr quint32 iniLimit = quint32(64) << 20;
    static constexpr qint64 signatureLimit = qint64(64) << 10;

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
    QByteArray m_PreviousDigest; // of the ini the session held before this run; empty: none
    QString m_Refusal;           // why the verified ini's release section refuses it; empty: none

private slots:
    void onIniVerified();

private:
    void removeLocalCopies();
    // Why the verified ini may not be installed: another product or version than the one
    // asked for, or a version below the installed one it does not permit going down from.
    QString releaseRefusal() const;

    CheckSignatureTaskSpecification *m_Check = nullptr; // the signature check of this run

};
