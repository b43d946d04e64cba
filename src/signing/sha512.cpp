/*
 * Wraps one OpenSSL digest context that is fed piece by piece and read out as hex. sha512OfFile()
 * drives it with reads of up to 1 MiB and hands out a digest only if the final position matches
 * the file's size.
 */
#include "signing/sha512.h"

#include <QFile>

#include <openssl/evp.h>

#include <vector>

Sha512::Sha512()
    : m_Context(EVP_MD_CTX_new())
{
    reset();
}

Sha512::~Sha512()
{
    EVP_MD_CTX_free(m_Context);
}

void Sha512::reset()
{
    EVP_DigestInit_ex(m_Context, EVP_sha512(), nullptr);
}

void Sha512::addData(const char *data, qint64 size)
{
    // size_t is 32 bits on the shipped build.
    const qint64 step = qint64(1) << 30;
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; a size of zero or less adds nothing.
    while (size > 0) {
        const qint64 n = qMin(size, step);
        EVP_DigestUpdate(m_Context, data, size_t(n));
        data += n;
        size -= n;
    }
}

QString Sha512::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_Context, digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

bool sha512OfFile(const QString &path, QString *hex, const std::function<void(qint64)> &onRead)
{
    // Cleared before anything can fail, so each early return leaves it empty.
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
