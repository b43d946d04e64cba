#include "installation/fileunpacktaskspecification.h"

#include "installation/producedfile.h"

#include <QDebug>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(Installer *installer, const QString &srcFile,
                                                                     const QString &dstFile, QObject *parent,
                                                                     qreal weight)
    : ProduceFileTaskSpecification(Production::Unpack, srcFile, QString(), std::make_shared<ProducedFile>(dstFile),
                                   installer, parent, weight, dstFile)
{
}

void FileUnpackTaskSpecification_lzma2::runDone(bool ok)
{
    if (ok && !m_File->rename()) {
        qDebug() << "Could not rename" << m_File->path() << "over" << m_File->destination() << m_File->error();
        ok = false;
    }
    if (!ok)
        m_File->discard();
    ProduceFileTaskSpecification::runDone(ok);
}
