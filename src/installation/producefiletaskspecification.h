#pragma once

#include "delta/common/streams.h"
#include "productini/plannedfile.h"
#include "tasks/asynctaskspecification.h"
#include "tasks/taskspecification.h"

#include <memory>

class Installer;
class ProducedFile;

// How a file's new bytes are made from what was downloaded: the plan's own word for it.
using Production = productini::Production;

// Writes the file's bytes from source (for a patch: the installed file, patched by patch)
// through file and finishes it. True when the input was whole and every byte is on disk;
// on false, reason says why (for the engine's productions "STATUS_NAME: reasons") and what
// file holds is no version's. A packed container whose stored file is larger than maxSize
// is refused before it is decoded.
bool produceFile(Production production, const QString &source, const QString &patch, ProducedFile *file,
                 QString *reason, quint32 maxSize = delta::ByteSink::kNoLimit);

// Copies source to destination whole, outside an installation step: produced under its
// "_new_" name (what a killed session left there removed first), with source's permission
// bits, and renamed over destination once flushed; on false destination is as it was. With
// digest, the SHA-512 of the bytes written, hashed as they were written.
bool copyFile(const QString &source, const QString &destination, QString *digest = nullptr);

class ProduceFileFunc : public ASyncFunc
{
    Q_OBJECT
public:
    ProduceFileFunc(Production production, const QString &source, const QString &patch,
                    std::shared_ptr<ProducedFile> file, quint32 maxSize);

    bool run() override;

private:
    const Production m_Production;
    const QString m_Source;
    const QString m_Patch;
    const std::shared_ptr<ProducedFile> m_File;
    const quint32 m_MaxSize;
};

// Produces one file on a pool thread, through its ProducedFile. In an installation step the
// installer journals the file's name before the work starts, and a leftover under the name
// is removed; on failure the step's message
// ("Could not unpack 'SOURCE' to 'FILE'" and the like) is emitted. The file is neither
// checked nor put in place here.
class ProduceFileTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // The failure's message names what (the produced file's name unless given).
    ProduceFileTaskSpecification(Production production, const QString &source, const QString &patch,
                                 std::shared_ptr<ProducedFile> file, Installer *installer, QObject *parent,
                                 qreal weight, const QString &what = QString());

    // A file nothing has vouched for yet gets a cap on its unpacked size (before execute()).
    void setMaxSize(quint32 maxSize) { m_MaxSize = maxSize; }

    void execute() override;
    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    const Production m_Production;
    const QString m_Source;
    const QString m_Patch;
    const std::shared_ptr<ProducedFile> m_File;
    Installer *const m_Installer; // null: outside an installation step, nothing journaled
    const QString m_ErrorMessage;

private:
    quint32 m_MaxSize = delta::ByteSink::kNoLimit;
};

// The check after a produced file: the digest and size its writer computed must be the
// listed ones. Nothing is read again. Ends inside execute().
class ProducedFileCheckTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ProducedFileCheckTaskSpecification(std::shared_ptr<const ProducedFile> file, QObject *parent, qreal weight);

    void execute() override;

private:
    const std::shared_ptr<const ProducedFile> m_File;
};
