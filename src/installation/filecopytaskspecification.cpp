#include "installation/filecopytaskspecification.h"

#include "delta/common/outputfile.h"
#include "signing/sha512.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QFile>

#include <string>

namespace {
constexpr qint64 kCopyBufferSize = 1 << 16;
} // namespace

bool copyFile(const QString &srcFile, const QString &dstFile, QString *digest)
{
    Sha512 hash;
    QFile src(srcFile);
    if (!src.open(QIODevice::ReadOnly))
        return false;
    delta::ReplacingFile dst;
    std::string error;
    if (!dst.Open(QFile::encodeName(dstFile).toStdString(), &error)) {
        qDebug() << "copyFile" << dstFile << QString::fromStdString(error);
        return false;
    }
    QByteArray buffer(int(kCopyBufferSize), Qt::Uninitialized);
    bool first = true;
    for (;;) {
        const qint64 n = src.read(buffer.data(), kCopyBufferSize);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (digest)
            hash.addData(buffer.constData(), n);
        if (!dst.Write(reinterpret_cast<const uint8_t *>(buffer.constData()), size_t(n), &error)) {
            qDebug() << "copyFile" << dstFile << QString::fromStdString(error);
            return false;
        }
        if (first)
            TestHooks::event("writing", dstFile);
        first = false;
    }
    if (!dst.Commit(&error)) {
        qDebug() << "copyFile" << dstFile << QString::fromStdString(error);
        return false;
    }
    if (digest)
        *digest = hash.hexResult();
    // As a copy does: the new file has the source's permissions.
    return QFile::setPermissions(dstFile, src.permissions());
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SrcFile << m_DstFile;
    return copyFile(m_SrcFile, m_DstFile);
}

FileCopyTaskSpecification::FileCopyTaskSpecification(Installer *installer, const QString &srcFile,
                                                     const QString &dstFile, QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(srcFile, dstFile), installer,
                              srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_SrcFile, m_DstFile);
}
