#pragma once

#include <tomcrypt.h>

#include <QString>

#include <functional>

// SHA-512 fed in pieces. LibTomCrypt's implementation: it is several times faster than
// QCryptographicHash's and needs no registration.
class Sha512
{
public:
    Sha512();
    void addData(const char *data, qint64 size);
    // Lower-case hexadecimal, 128 characters. Ends the computation; reset() starts anew.
    QString hexResult();
    void reset();

private:
    hash_state m_State;
};

// The digest of a whole file, read in pieces so that memory does not grow with its size.
// False, with hex emptied, when the file cannot be opened or read to its end. onRead, when
// given, hears of every piece read.
bool sha512OfFile(const QString &path, QString *hex, const std::function<void(qint64)> &onRead = {});
