#include "installation/filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SrcFile << m_DstFile;
    return QFile::copy(m_SrcFile, m_DstFile);
}

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &srcFile,
                                                     const QString &dstFile, QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(srcFile, dstFile), rollbackList,
                              srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_SrcFile, m_DstFile);
}
