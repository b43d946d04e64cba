#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <exception>
#include <string>

// Thrown by the LibTomCrypt wrappers; only the cryptographic set-up lets it escape.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string message) : m_Message(std::move(message)) {}
    const char *what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};

// Indices of the registered "sha1" and "sha256" hashes and "sprng" source; -1 until
// initCrypto().
extern int s_HashIdx;
extern int s_Hash256Idx;
extern int s_PrngIdx;

// The hash of a signature: SHA-1 (8-byte salt) in the ".sig" files every updater checks,
// SHA-256 (32-byte salt) in the ".sig256" files and the version reply only new ones read.
enum class SignatureHash { Sha1, Sha256 };
int signatureHashIndex(SignatureHash hash);
unsigned long signatureSaltLength(SignatureHash hash);

// The key update signatures are checked against: DER (PKCS#1 RSAPublicKey), chosen when the
// build is configured (HRW_UPDATE_PUBLIC_KEY).
extern const unsigned char s_UpdatePublicKey[];
extern const std::uint32_t s_UpdatePublicKeySize;

// Registers what signature checks need with LibTomCrypt. Throws crypt_exception.
// Call once, before any check runs; the checks only read what it sets up.
void initCrypto();

// Throws crypt_exception("<name>: <LibTomCrypt's text>") unless err is CRYPT_OK.
void throwOnError(int err, const char *name);

// Imports the embedded public key, or the given DER key. On success the caller owns the key
// and frees it with rsa_free(). Throws crypt_exception.
void importPublicKey(rsa_key &key);
void importPublicKey(rsa_key &key, const unsigned char *der, unsigned long derLen);

// True when sig is a valid RSASSA-PSS signature (SHA-1, 8-byte salt) of the message by key.
// A malformed signature, one of the wrong length among them, throws crypt_exception.
bool verifySignature(rsa_key &key, const unsigned char *message, unsigned long messageLen,
                     const unsigned char *sig, unsigned long sigLen);
// The same with the given hash (and its salt length).
bool verifySignature(rsa_key &key, SignatureHash hash, const unsigned char *message, unsigned long messageLen,
                     const unsigned char *sig, unsigned long sigLen);
// The same against the embedded key; false (never a throw) for a malformed signature.
bool verifyWithUpdateKey(SignatureHash hash, const unsigned char *message, unsigned long messageLen,
                         const unsigned char *sig, unsigned long sigLen);
