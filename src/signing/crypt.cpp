#include "signing/crypt.h"

int s_HashIdx = -1;
int s_Hash256Idx = -1;
int s_PrngIdx = -1;

int signatureHashIndex(SignatureHash hash)
{
    return hash == SignatureHash::Sha1 ? s_HashIdx : s_Hash256Idx;
}

// The salt lengths the signing side uses; part of the signature formats.
unsigned long signatureSaltLength(SignatureHash hash)
{
    return hash == SignatureHash::Sha1 ? 8 : 32;
}

void initCrypto()
{
    // Debian's LibTomCrypt has no TomsFastMath provider built in; libtommath serves instead.
    ltc_mp = ltm_desc;
    if (register_prng(&sprng_desc) == -1 || register_hash(&sha1_desc) == -1 || register_hash(&sha256_desc) == -1)
        throw crypt_exception("Error registering sha1");
    s_HashIdx = find_hash("sha1");
    s_Hash256Idx = find_hash("sha256");
    s_PrngIdx = find_prng("sprng");
    if (s_HashIdx == -1 || s_Hash256Idx == -1 || s_PrngIdx == -1)
        throw crypt_exception("Error registering sha1");
}

void throwOnError(int err, const char *name)
{
    if (err != CRYPT_OK)
        throw crypt_exception(std::string(name) + ": " + error_to_string(err));
}

void importPublicKey(rsa_key &key)
{
    importPublicKey(key, s_UpdatePublicKey, s_UpdatePublicKeySize);
}

void importPublicKey(rsa_key &key, const unsigned char *der, unsigned long derLen)
{
    // Without a big-number provider LibTomCrypt would abort the process instead of failing.
    if (ltc_mp.name == nullptr)
        throw crypt_exception("rsa_import: cryptography not initialised");
    throwOnError(rsa_import(der, derLen, &key), "rsa_import");
}

bool verifySignature(rsa_key &key, const unsigned char *message, unsigned long messageLen,
                     const unsigned char *sig, unsigned long sigLen)
{
    return verifySignature(key, SignatureHash::Sha1, message, messageLen, sig, sigLen);
}

bool verifySignature(rsa_key &key, SignatureHash which, const unsigned char *message, unsigned long messageLen,
                     const unsigned char *sig, unsigned long sigLen)
{
    const int index = signatureHashIndex(which);
    if (index == -1)
        throw crypt_exception("hash_memory: cryptography not initialised");
    // LibTomCrypt refuses a null pointer even for no bytes.
    static const unsigned char nothing = 0;
    if (messageLen == 0)
        message = &nothing;
    unsigned char hash[32];
    unsigned long hashLen = sizeof hash;
    throwOnError(hash_memory(index, message, messageLen, hash, &hashLen), "hash_memory");
    int status = 0;
    throwOnError(rsa_verify_hash_ex(sig, sigLen, hash, hashLen, LTC_PKCS_1_PSS, index, signatureSaltLength(which),
                                    &status, &key),
                 "rsa_verify_hash");
    return status == 1;
}

bool verifyWithUpdateKey(SignatureHash hash, const unsigned char *message, unsigned long messageLen,
                         const unsigned char *sig, unsigned long sigLen)
{
    try {
        rsa_key key;
        importPublicKey(key);
        struct KeyGuard
        {
            rsa_key &key;
            ~KeyGuard() { rsa_free(&key); }
        } guard{key};
        return verifySignature(key, hash, message, messageLen, sig, sigLen);
    } catch (const crypt_exception &) {
        return false;
    }
}
