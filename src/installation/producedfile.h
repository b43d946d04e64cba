#pragma once

#include "productini/plannedfile.h"
#include "signing/sha512.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// A file being made for its destination: written under its "_new_" name beside it, the one
// temporary name (created exclusively, never through a link, private while it is written),
// hashed and counted as it is written and flushed, so that the check after it compares
// what was written without reading it again. The copy, zlib and the delta engine all write
// through it; nothing writes a produced file another way. In the installation the name is
// journaled before it is created; the installer, or rename(), then gives it the
// destination's name. Written on one thread at a time; read once the writer is done.
class ProducedFile
{
public:
    // expectedDigest empty: nothing to compare (the file is checked otherwise); expectedSize
    // negative: any size. More bytes than expectedSize are refused as they come.
    explicit ProducedFile(const QString &destination, const QString &expectedDigest = QString(),
                          qint64 expectedSize = -1);
    ~ProducedFile();
    ProducedFile(const ProducedFile &) = delete;
    ProducedFile &operator=(const ProducedFile &) = delete;

    QString destination() const { return m_Destination; }
    // Where it is written: the destination's "_new_" name.
    QString path() const { return m_Path; }

    // Creates path, mode 0600; refuses anything already there, a link included.
    bool open();
    // Appends (opening first when not yet open). False when the bytes could not be written
    // or go beyond the expected size; error() says why.
    bool write(const uint8_t *bytes, size_t count);
    // Flushes what was written to disk (an empty file when nothing was); the digest is then
    // final. The file stays open for its mode (setMode).
    bool finish();
    bool isFinished() const { return m_Finished; }
    QString error() const { return m_Error; }

    QString digest() const { return m_Digest; }
    qint64 size() const { return m_Size; }
    // Finished, and the digest and size are the ones expected.
    bool matches() const;

    // Gives the finished file its mode, through the open file, never through its name, and
    // closes it: a program still open for writing could not be started.
    bool setMode(mode_t mode);
    // Gives path the destination's name, outside an installation step (the session
    // directory): nothing is journaled.
    bool rename();
    // Removes what this object created at path.
    void discard();
    // Removes whatever stands at path (never following a link): a leftover of an earlier,
    // killed session where no journal names it.
    bool removeStale();

    // What a plain create gives a new file: 0666 less the umask.
    static mode_t newFileMode();
    // The one rule for a produced file's mode: what the release records as executable, and a
    // known program or library, is 0755; else a file it replaces keeps its bits; else a new
    // file is 0644 where the release records modes, and newFile where it records none.
    static mode_t modeFor(bool executable, bool modesRecorded, const QString &destination, mode_t newFile);

private:
    bool fail(const QString &why);

    const QString m_Destination;
    const QString m_Path;
    const QString m_ExpectedDigest;
    const qint64 m_ExpectedSize;
    int m_Fd = -1;
    bool m_Created = false;
    bool m_Finished = false;
    qint64 m_Size = 0;
    QString m_Digest;
    QString m_Error;
    Sha512 m_Hash;
};
