#pragma once

#include "installation/producefiletaskspecification.h"

// Unpacks a downloaded "_lzma2_" file to dstFile outside an installation step (the product
// ini in the session directory): produced under its "_new_" name and renamed over dstFile
// only once unpacked whole, so that dstFile holds the new file or what it held before. A
// file nothing has vouched for yet gets a cap on its unpacked size (setMaxSize, before
// execute()).
class FileUnpackTaskSpecification_lzma2 : public ProduceFileTaskSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(Installer *installer, const QString &srcFile, const QString &dstFile,
                                      QObject *parent, qreal weight);

    void runDone(bool ok) override;
};
