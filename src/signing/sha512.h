#pragma once

#include <QString>

#include <functional>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// SHA-512 fed in pieces. OpenSSL's implementation: QCryptographicHash's is several times
// slower, and hashing the whole installation must keep up with reading it.
class Sha512
{
public:
    Sha512();
    ~Sha512();
    Sha512(const Sha512 &) = delete;
    Sha512 &operator=(const Sha512 &) = delete;

    void addData(const char *data, qint64 size);
    // Lower-case hexadecimal, 128 characters. Ends the computation; reset() starts anew.
    QString hexResult();
    void reset();

private:
    EVP_MD_CTX *m_Context;
};

// The digest of a whole file, read in pieces so that memory does not grow with its size.
// False, with hex emptied, when the file cannot be opened or read to its end. onRead, when
// given, hears of every piece read.
bool sha512OfFile(const QString &path, QString *hex, const std::function<void(qint64)> &onRead = {});
