#include "installation/filepatchtaskspecification.h"

#include "delta/apply/ensemblepatch.h"

#include <QDebug>

const char *ensemblePatchStatusText(int status)
{
    switch (status) {
    case delta::STATUS_BAD_MAGIC:
        return "Not a delta patch";
    case delta::STATUS_BAD_VERSION:
        return "Wrong version patch";
    case delta::STATUS_BAD_HEADER:
        return "Corrupt patch";
    case delta::STATUS_STREAM_ERROR:
        return "Stream error (likely out of memory or disk space)";
    case delta::STATUS_DISASSEMBLY_FAILED:
        return "Disassembly failed (could be because of memory issues)";
    default:
        return nullptr;
    }
}

bool ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath)
{
    const int status = delta::ApplyEnsemblePatchFiles(oldPath, patchPath, newPath);
    qDebug() << "ApplyEnsemblePatch status =" << status << oldPath << patchPath << newPath;
    if (const char *text = ensemblePatchStatusText(status))
        qDebug() << text;
    return status == delta::STATUS_OK;
}

bool patchFile(const QString &srcFile, const QString &patchFile, const QString &dstFile)
{
    const QByteArray src = srcFile.toUtf8();
    const QByteArray patch = patchFile.toUtf8();
    const QByteArray dst = dstFile.toUtf8();
    const bool ok = ApplyEnsemblePatch(src.constData(), patch.constData(), dst.constData());
    qDebug() << "Patch result" << ok;
    return ok;
}

bool FileFuncPatch::run()
{
    return patchFile(m_SrcFile, m_PatchFile, m_DstFile);
}

FileTaskSpecification_patch::FileTaskSpecification_patch(InstallJournal *journal, const QString &srcFile,
                                                         const QString &patchFile, const QString &dstFile,
                                                         QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not patch '%1' to '%2'").arg(srcFile, dstFile), journal,
                              srcFile, patchFile, dstFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    return new FileFuncPatch(m_SrcFile, m_PatchFile, m_DstFile);
}
