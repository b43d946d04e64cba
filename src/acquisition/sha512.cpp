/*
 * Wraps LibTomCrypt's SHA-512 state and hashes whole files through it in 1 MiB pieces. A Sha512 is
 * ready once constructed; after hexResult() it needs reset() before it takes more data.
 */
#include "acquisition/sha512.h"

#include <QFile>

#include <vector>

Sha512::Sha512()
{
    reset();
}

void Sha512::reset()
{
    sha512_init(&m_State);
}

void Sha512::addData(const char *data, qint64 size)
{
    // LibTomCrypt counts in unsigned long, which is 32 bits on the shipped build.
    const qint64 step = 1 << 30;
    while (size > 0) {
        // A piece of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const qint64 n = qMin(size, step);
        sha512_process(&m_State, reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long>(n));
        data += n;
        size -= n;
    }
}

QString Sha512::hexResult()
{
    unsigned char digest[64];
    sha512_done(&m_State, digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

bool sha512OfFile(const QString &path, QString *hex, const std::function<void(qint64)> &onRead)
{
    // Cleared first, so that each early return leaves no digest behind.
    hex->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Sha512 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const qint64 n = file.read(buffer.data(), qint64(buffer.size()));
        if (n < 0)
            return false;
        // The end of the file; an empty file gets here at once and yields the digest of no data.
        if (n == 0)
            break;
        hash.addData(buffer.data(), n);
        if (onRead)
            onRead(n);
    }
    // A file that shrank or grew while being read gives no trustworthy digest.
    if (file.pos() != file.size())
        return false;
    *hex = hash.hexResult();
    return true;
}
