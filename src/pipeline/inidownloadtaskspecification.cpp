#include "pipeline/inidownloadtaskspecification.h"

#include "acquisition/checksignaturetaskspecification.h"
#include "acquisition/downloadtaskspecification.h"
#include "installation/fileunpacktaskspecification.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QFile>

namespace {
const qreal downloadWeight = 0.3333;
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

    qreal checkWeight = 1.0;
    if (!QFile::exists(dir + ini)) {
        qDebug() << "Requesting" << packed;
        auto *download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, packed,
                                                       m_Config->m_Version, dir + packed, -1, this, downloadWeight);
        download->setSizeLimit(packedIniLimit);
        addSubTask(download);
        addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + ini, this, 1.0));
        checkWeight = 1.0 - downloadWeight;
    }
    if (!QFile::exists(dir + signature)) {
        qDebug() << "Requesting" << signature;
        auto *download = new DownloadTaskSpecification(m_NetworkManager, m_Config->m_BaseUrl, signature,
                                                       m_Config->m_Version, dir + signature, -1, this,
                                                       downloadWeight);
        download->setSizeLimit(signatureLimit);
        addSubTask(download);
        checkWeight -= downloadWeight;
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
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // A damaged ini or signature left by an earlier run would fail every later run of this
    // session: remove them so that the next run fetches them again.
    const int mode = m_Config->m_ClientUpdate;
    const QString dir = m_Config->m_TempDir + QLatin1Char('/');
    for (const QString &name : {iniName(mode), packedName(mode), signatureName(mode)})
        QFile::remove(dir + name);
    // The check task fails with m_MustPass set and so ends this task, once, through the
    // composed task's end.
}

void IniDownloadTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
