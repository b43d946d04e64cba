#pragma once

#include "delta/common/streams.h"
#include "installation/fileoptaskspecification.h"

// Unpacks a packed-container file (delta engine) into srcFile's destination; true only when
// the checksum matched and the destination was written whole. On false the destination is
// as it was. A stored file larger than maxSize is refused before it is decoded.
bool unpackFile(const QString &srcFile, const QString &dstFile, quint32 maxSize = delta::ByteSink::kNoLimit);

// Decompresses a gzip file through zlib's reader (a file that is not gzip is copied as it
// is). The bytes go to a temporary file beside dstFile, renamed over it only when the whole
// stream was read: on false dstFile is as it was and no temporary file remains.
bool unzipFile(const QString &dstFile, const QString &srcFile);

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString &srcFile, const QString &dstFile, quint32 maxSize);

    bool run() override;

    const quint32 m_MaxSize;
};

// Unpacks a downloaded "_lzma2_" file to its destination and journals the new file. A file
// nothing has vouched for yet gets a cap on its unpacked size (setMaxSize, before execute()).
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(Installer *installer, const QString &srcFile, const QString &dstFile,
                                      QObject *parent, qreal weight);

    void setMaxSize(quint32 maxSize) { m_MaxSize = maxSize; }
    ASyncFunc *createFunc() override;

    quint32 m_MaxSize = delta::ByteSink::kNoLimit;
};

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;

    bool run() override;
};

// Decompresses a downloaded gzip file to its destination and journals the new file.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_zip(Installer *installer, const QString &srcFile, const QString &dstFile,
                                    QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
