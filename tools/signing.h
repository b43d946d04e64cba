#pragma once

// The signing side of update signatures: RSA key pairs, the PEM private key files makers
// keep and the DER public key the updater embeds, and RSASSA-PSS signatures (SHA-1,
// 8-byte salt) as the updater checks them (src/acquisition/crypt.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signing/crypt.h"

namespace hrwtool {

class PrivateKey
{
public:
    PrivateKey() = default;
    ~PrivateKey();
    PrivateKey(const PrivateKey &) = delete;
    PrivateKey &operator=(const PrivateKey &) = delete;

    // Reads a PEM private key: PKCS#8 ("PRIVATE KEY", as `openssl genpkey -algorithm RSA`
    // and `keygen` write it) or PKCS#1 ("RSA PRIVATE KEY"). Refuses encrypted keys, public
    // keys and keys of other algorithms with a message saying so.
    bool read(const std::string &path, std::string *error);
    // A new key with a modulus of `bits` bits (a multiple of 8 from 1024 to 4096) and the
    // public exponent 65537.
    bool generate(int bits, std::string *error);

    // PKCS#8 PEM, what `openssl genpkey` writes.
    bool pem(std::string *out, std::string *error);
    // DER PKCS#1 RSAPublicKey, the form HRW_UPDATE_PUBLIC_KEY takes.
    bool publicKeyDer(std::vector<uint8_t> *out, std::string *error);

    // The raw signature the updater checks. The signature is verified against the public
    // key as the updater imports it before it is returned.
    bool sign(const uint8_t *message, size_t length, std::vector<uint8_t> *signature, std::string *error,
              SignatureHash hash = SignatureHash::Sha1);

    int bits();

private:
    bool importPkcs1(const std::vector<uint8_t> &der, const std::string &path, std::string *error);

    rsa_key m_Key{};
    bool m_Valid = false;
};

// The modulus sizes keys are made with: a multiple of 8 from 1024 to 4096 bits.
bool validKeyBits(int bits, std::string *error);

// Registers what the key operations need with LibTomCrypt; safe to call more than once.
bool initSigning(std::string *error);

} // namespace hrwtool
