#include "installation/filepatchtaskspecification.h"

#include "delta/apply/ensemblepatch.h"
#include "delta/common/status.h"
#include "installation/enginelog.h"

#include <QDebug>

int ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath)
{
    const int status = delta::ApplyEnsemblePatchFiles(oldPath, patchPath, newPath);
    qDebug() << "ApplyEnsemblePatch status =" << status << oldPath << patchPath << newPath;
    if (const char *text = delta::StatusDescription(status))
        qDebug() << text;
    return status;
}

bool FileFuncPatch::run()
{
    const QByteArray src = m_SrcFile.toUtf8();
    const QByteArray patch = m_PatchFile.toUtf8();
    const QByteArray dst = m_DstFile.toUtf8();
    // Created before the engine runs and alive until the end of the function, so that the reasons
    // are still there when the failure text is built.
    EngineLogCapture capture;
    int status;
    {
        // unpackFile() takes the same lock, so one patch or lzma2 unpack is in the engine at a
        // time, even when two replacements run in parallel. The inner block frees it before the
        // logging.
        const std::lock_guard<std::mutex> turn(engineMemoryLock());
        status = ApplyEnsemblePatch(src.constData(), patch.constData(), dst.constData());
    }
    const bool ok = status == delta::STATUS_OK;
    qDebug() << "Patch result" << ok;
    if (!ok) {
        const QString why = engineFailure(status, capture.reasons());
        const QString text = QStringLiteral("Patching '%1' failed: %2").arg(m_DstFile, why);
        qWarning().noquote() << text;
        emit message(text);
    }
    return ok;
}

FileTaskSpecification_patch::FileTaskSpecification_patch(Installer *installer, const QString &srcFile,
                                                         const QString &patchFile, const QString &dstFile,
                                                         QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not patch '%1' to '%2'").arg(srcFile, dstFile), installer,
                              srcFile, patchFile, dstFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    return new FileFuncPatch(m_SrcFile, m_PatchFile, m_DstFile);
}
