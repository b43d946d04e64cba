#include "pipeline/inidownloadtaskspecification.h"

#include "acquisition/checksignaturetaskspecification.h"
#include "acquisition/downloadtaskspecification.h"
#include "installation/fileunpacktaskspecification.h"
#include "productini/inifile.h"
#include "productini/releasesection.h"
#include "settings/configuration.h"
#include "settings/updatestate.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>

namespace {
// Shares of this task's progress; they add up to one.
const qreal packedWeight = 0.25;
const qreal unpackWeight = 0.0833;
const qreal signatureWeight = 0.3333;
const qreal checkWeight = 1.0 - packedWeight - unpackWeight - signatureWeight;

QByteArray digestOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}
} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *networkManager,
                                                           Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const int mode = m_Config->m_ClientUpdate;
    const QString ini = iniName(mode);
    const QString packed = packedName(mode);
    const QString signature = signatureName(mode);
    const QString dir = m_Config->m_TempDir + QLatin1Char('/');
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    // Only to tell the user that the release changed under the session; it is never used.
    m_PreviousDigest = digestOf(dir + ini);

    // Both are fetched whole, not resumed: they are small, and a download never leaves a
    // file under these names before it is complete.
    auto *packedDownload = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, packed,
                                                         m_Config->m_Version, dir + packed, -1, this, packedWeight);
    packedDownload->setSizeLimit(packedIniLimit);
    addSubTask(packedDownload);
    auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + ini, this, unpackWeight);
    unpack->setMaxSize(iniLimit);
    addSubTask(unpack);
    auto *signatureDownload = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, signature,
                                                            m_Config->m_Version, dir + signature, -1, this,
                                                            signatureWeight);
    signatureDownload->setSizeLimit(signatureLimit);
    addSubTask(signatureDownload);
    auto *signature256Download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl,
                                                               signature256Name(mode), m_Config->m_Version,
                                                               dir + signature256Name(mode), -1, this, 0);
    signature256Download->setSizeLimit(signatureLimit);
    // A release made before has none for the updater: the SHA-1 one alone decides then, as
    // for every installed updater. Anything else than the server saying so refuses the ini.
    if (mode != 1)
        signature256Download->setMayBeAbsent();
    addSubTask(signature256Download);
    m_Check = new CheckSignatureTaskSpecification(dir + ini, QString(), this, checkWeight);
    m_Check->m_Sig256 = mode == 1 ? Sig256::Required : Sig256::IfPresent;
    // Heard before this task hears of the check's end.
    connect(m_Check, &TaskSpecification::finished, this, &IniDownloadTaskSpecification::onIniVerified);
    addSubTask(m_Check);
    startSubtasks();
}

void IniDownloadTaskSpecification::onIniVerified()
{
    m_Refusal = releaseRefusal();
    if (!m_Refusal.isEmpty()) {
        qDebug() << "Product ini refused:" << m_Refusal;
        emit message(m_Refusal);
        return;
    }
    const QString ini = m_Config->m_TempDir + QLatin1Char('/') + iniName(m_Config->m_ClientUpdate);
    if (!m_PreviousDigest.isEmpty() && digestOf(ini) != m_PreviousDigest) {
        qDebug() << "The product ini differs from the one the session verified before";
        emit message(QStringLiteral("The product ini changed on the server; continuing with the new one"));
    }
}

void IniDownloadTaskSpecification::subtasksDone()
{
    if (m_Check && m_Check->taskState() == TASK_FAILED) {
        qDebug() << "Failed to verify product ini, aborting";
        emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    }
    // Neither a damaged file nor an unverified one may be taken for the ini by a later step,
    // and what an earlier run verified is not the release the server holds now.
    if (combinedState() != TASK_FINISHED || !m_Refusal.isEmpty())
        removeLocalCopies();
    if (!m_Refusal.isEmpty() && combinedState() == TASK_FINISHED) {
        // Told once nothing of the refused release is left; the failure box shows it.
        reportFailed(m_Refusal);
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

QString IniDownloadTaskSpecification::releaseRefusal() const
{
    const int mode = m_Config->m_ClientUpdate;
    QFile file(m_Config->m_TempDir + QLatin1Char('/') + iniName(mode));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Could not read the product ini");
    productini::ReleaseSection release;
    QString error;
    if (!productini::readReleaseSection(IniFile::read(file.readAll()), &release, &error))
        return error;
    const int installed = UpdateState::read(m_Config->m_InstallDir).installedVersion;
    qDebug() << "Release" << release.product << release.version << "downgrade from" << release.allowDowngradeFrom
             << "installed" << installed;
    return productini::releaseRefusal(release, Configuration::defaultClientType(mode), m_Config->m_Version,
                                      installed);
}

void IniDownloadTaskSpecification::removeLocalCopies()
{
    const int mode = m_Config->m_ClientUpdate;
    const QString dir = m_Config->m_TempDir + QLatin1Char('/');
    for (const QString &name : {iniName(mode), packedName(mode), signatureName(mode), signature256Name(mode)})
        QFile::remove(dir + name);
}

void IniDownloadTaskSpecification::reset()
{
    clearSubtasks();
    m_Check = nullptr;
    m_PreviousDigest.clear();
    m_Refusal.clear();
    TaskSpecification::reset();
}
