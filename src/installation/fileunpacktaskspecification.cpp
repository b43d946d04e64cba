#include "installation/fileunpacktaskspecification.h"

#include "delta/apply/packedfile.h"
#include "delta/common/outputfile.h"
#include "delta/common/status.h"
#include "installation/enginelog.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QFile>

#include <zlib.h>

namespace {

constexpr int kGzipBufferSize = 16384;

} // namespace

bool unpackFile(const QString &srcFile, const QString &dstFile, quint32 maxSize)
{
    const QByteArray src = srcFile.toUtf8();
    const QByteArray dst = dstFile.toUtf8();
    bool ok;
    {
        const std::lock_guard<std::mutex> turn(engineMemoryLock());
        ok = delta::UnpackPackedFile(src.constData(), dst.constData(), maxSize);
    }
    qDebug() << "unpackFile" << srcFile << dstFile << ok;
    return ok;
}

bool unzipFile(const QString &dstFile, const QString &srcFile)
{
    // Never truncate the destination up front: a failure must leave it as it was.
    delta::ReplacingFile dst;
    std::string error;
    if (!dst.Open(QFile::encodeName(dstFile).toStdString(), &error)) {
        qDebug() << "unzipFile" << dstFile << QString::fromStdString(error);
        return false;
    }
    gzFile src = gzopen(srcFile.toUtf8().constData(), "rb");
    if (!src)
        return false;
    gzrewind(src);

    QByteArray buffer(kGzipBufferSize, Qt::Uninitialized);
    bool first = true;
    for (;;) {
        const int count = gzread(src, buffer.data(), kGzipBufferSize);
        if (count > 0 && dst.Write(reinterpret_cast<const uint8_t *>(buffer.constData()), size_t(count), &error)) {
            if (first)
                TestHooks::event("writing", dstFile);
            first = false;
            continue;
        }
        // zlib ends a stream cut short like a complete one; only the error state tells.
        int status = Z_OK;
        if (count == 0)
            gzerror(src, &status);
        const bool complete = count == 0 && status == Z_OK;
        if (gzclose(src) != Z_OK || !complete)
            return false;
        return dst.Commit(&error);
    }
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &srcFile, const QString &dstFile, quint32 maxSize)
    : SlowFileOpFunc(srcFile, dstFile)
    , m_MaxSize(maxSize)
{
}

bool FileUnpackFunc_lzma2::run()
{
    EngineLogCapture capture;
    const bool ok = unpackFile(m_SrcFile, m_DstFile, m_MaxSize);
    if (!ok) {
        // The container's reader tells no status of its own: the engine's generic failure.
        const QString why = engineFailure(delta::STATUS_FAILED, capture.reasons());
        const QString text = QStringLiteral("Unpacking '%1' failed: %2").arg(m_DstFile, why);
        qWarning().noquote() << text;
        emit message(text);
    }
    return ok;
}

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(Installer *installer,
                                                                     const QString &srcFile, const QString &dstFile,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unpack '%1' to '%2'").arg(srcFile, dstFile), installer,
                              srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    return new FileUnpackFunc_lzma2(m_SrcFile, m_DstFile, m_MaxSize);
}

bool FileUnpackFunc_Zip::run()
{
    // unzipFile leaves the destination as it was on failure, so there is nothing to delete.
    return unzipFile(m_DstFile, m_SrcFile);
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(Installer *installer,
                                                                 const QString &srcFile, const QString &dstFile,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unzip '%1' to '%2'").arg(srcFile, dstFile), installer,
                              srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(m_SrcFile, m_DstFile);
}
