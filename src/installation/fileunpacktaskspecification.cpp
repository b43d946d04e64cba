#include "installation/fileunpacktaskspecification.h"

#include "delta/packedfile.h"

#include <QDebug>
#include <QSaveFile>

#include <zlib.h>

namespace {

constexpr int kGzipBufferSize = 16384;

} // namespace

bool unpackFile(const QString &srcFile, const QString &dstFile)
{
    const QByteArray src = srcFile.toUtf8();
    const QByteArray dst = dstFile.toUtf8();
    const bool ok = delta::UnpackPackedFile(src.constData(), dst.constData());
    qDebug() << "unpackFile" << srcFile << dstFile << ok;
    return ok;
}

bool unzipFile(const QString &dstFile, const QString &srcFile)
{
    // Never truncate the destination up front: a failure must leave it as it was.
    QSaveFile dst(dstFile);
    if (!dst.open(QIODevice::WriteOnly))
        return false;
    gzFile src = gzopen(srcFile.toUtf8().constData(), "rb");
    if (!src)
        return false;
    gzrewind(src);

    QByteArray buffer(kGzipBufferSize, Qt::Uninitialized);
    for (;;) {
        const int count = gzread(src, buffer.data(), kGzipBufferSize);
        if (count > 0 && dst.write(buffer.constData(), count) == count)
            continue;
        // zlib ends a stream cut short like a complete one; only the error state tells.
        int error = Z_OK;
        if (count == 0)
            gzerror(src, &error);
        const bool complete = count == 0 && error == Z_OK;
        if (gzclose(src) != Z_OK || !complete) {
            dst.cancelWriting();
            return false;
        }
        return dst.commit();
    }
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_SrcFile, m_DstFile);
}

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList,
                                                                     const QString &srcFile, const QString &dstFile,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unpack '%1' to '%2'").arg(srcFile, dstFile), rollbackList,
                              srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    return new FileUnpackFunc_lzma2(m_SrcFile, m_DstFile);
}

bool FileUnpackFunc_Zip::run()
{
    // unzipFile leaves the destination as it was on failure, so there is nothing to delete.
    return unzipFile(m_DstFile, m_SrcFile);
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList,
                                                                 const QString &srcFile, const QString &dstFile,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unzip '%1' to '%2'").arg(srcFile, dstFile), rollbackList,
                              srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(m_SrcFile, m_DstFile);
}
