#include "pipeline/inidownloadtaskspecification.h"

#include "acquisition/checksignaturetaskspecification.h"
#include "acquisition/downloadtaskspecification.h"
#include "installation/fileunpacktaskspecification.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QFile>

namespace {
// Shares of this task's progress; the check takes what the steps that run leave, so that the
// shares always add up to one.
const qreal packedWeight = 0.25;
const qreal unpackWeight = 0.0833;
const qreal signatureWeight = 0.3333;
// Generous bounds for the two files whose size nothing states, so that a server that keeps
// sending cannot fill the disk.
const qint64 packedIniLimit = qint64(64) << 20;
const qint64 signatureLimit = qint64(64) << 10;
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
    m_Refetching = false;
    m_Refetched = false;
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

    // Both are fetched whole, not resumed: they are small, and a download never leaves a
    // file under these names before it is complete.
    m_UsedCache = false;
    qreal checkWeight = 1.0;
    if (!QFile::exists(dir + ini)) {
        qDebug() << "Requesting" << packed;
        auto *download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, packed,
                                                       m_Config->m_Version, dir + packed, -1, this, packedWeight);
        download->setSizeLimit(packedIniLimit);
        addSubTask(download);
        addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + ini, this, unpackWeight));
        checkWeight -= packedWeight + unpackWeight;
    } else {
        m_UsedCache = true;
    }
    if (!QFile::exists(dir + signature)) {
        qDebug() << "Requesting" << signature;
        auto *download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, signature,
                                                       m_Config->m_Version, dir + signature, -1, this,
                                                       signatureWeight);
        download->setSizeLimit(signatureLimit);
        addSubTask(download);
        checkWeight -= signatureWeight;
    } else {
        m_UsedCache = true;
    }
    auto *check = new CheckSignatureTaskSpecification(dir + ini, QString(), 1, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    // Neither a damaged file nor an unverified one may be trusted by a later step or run.
    const int mode = m_Config->m_ClientUpdate;
    const QString dir = m_Config->m_TempDir + QLatin1Char('/');
    for (const QString &name : {iniName(mode), packedName(mode), signatureName(mode)})
        QFile::remove(dir + name);
    // What an earlier run left may have been cut short by a kill or a power cut: fetching it
    // again is the user's best chance, and not a reason to stop.
    if (m_UsedCache && !m_Refetched && !m_CancelRequested) {
        qDebug() << "Product ini from the session directory failed its check, fetching it again";
        emit message(QStringLiteral("Fetching the product ini again"));
        m_Refetching = true;
        return;
    }
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // The check task fails with m_MustPass set and so ends this task, once, through the
    // composed task's end.
}

void IniDownloadTaskSpecification::subtasksDone()
{
    if (!m_Refetching || m_CancelRequested) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // The failed check ended this round; the next one starts from empty sub-task lists, and
    // the progress from zero.
    m_Refetching = false;
    m_Refetched = true;
    clearSubtasks();
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    clearSubtasks();
    m_Refetching = false;
    m_Refetched = false;
    TaskSpecification::reset();
}
