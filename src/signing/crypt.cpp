#include "signing/crypt.h"

int s_HashIdx = -1;
int s_PrngIdx = -1;

namespace {
// The salt length the signing side uses; part of the signature format.
const unsigned long pssSaltLength = 8;
} // namespace

void initCrypto()
{
    // Debian's LibTomCrypt has no TomsFastMath provider built in; libtommath serves instead.
    ltc_mp = ltm_desc;
    if (register_prng(&sprng_desc) == -1 || register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    s_HashIdx = find_hash("sha1");
    s_PrngIdx = find_prng("sprng");
    if (s_HashIdx == -1 || s_PrngIdx == -1)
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
    unsigned char hash[20];
    unsigned long hashLen = sizeof hash;
    throwOnError(hash_memory(s_HashIdx, message, messageLen, hash, &hashLen), "hash_memory");
    int status = 0;
    throwOnError(rsa_verify_hash_ex(sig, sigLen, hash, hashLen, LTC_PKCS_1_PSS, s_HashIdx, pssSaltLength,
                                    &status, &key),
                 "rsa_verify_hash");
    return status == 1;
}
