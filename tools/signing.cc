#include "tools/signing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hrwtool {

namespace {

const int kPublicExponent = 65537;

// rsaEncryption, 1.2.840.113549.1.1.1, as DER content bytes.
const uint8_t kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

std::string cryptError(const char *what, int err)
{
    return std::string(what) + ": " + error_to_string(err);
}

// One DER element read from a buffer; the reader never looks past the buffer's end.
struct DerReader
{
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    bool read(uint8_t expectedTag, const uint8_t **content, size_t *length)
    {
        if (pos + 2 > size || data[pos] != expectedTag)
            return false;
        size_t len = data[pos + 1];
        size_t at = pos + 2;
        if (len & 0x80) {
            const size_t count = len & 0x7F;
            if (count == 0 || count > 4 || at + count > size)
                return false;
            len = 0;
            for (size_t i = 0; i < count; ++i)
                len = (len << 8) | data[at++];
        }
        if (len > size - at)
            return false;
        *content = data + at;
        *length = len;
        pos = at + len;
        return true;
    }
};

void appendDer(std::vector<uint8_t> *out, uint8_t tag, const std::vector<uint8_t> &content)
{
    out->push_back(tag);
    const size_t n = content.size();
    if (n < 0x80) {
        out->push_back(uint8_t(n));
    } else {
        std::vector<uint8_t> digits;
        for (size_t v = n; v; v >>= 8)
            digits.insert(digits.begin(), uint8_t(v & 0xFF));
        out->push_back(uint8_t(0x80 | digits.size()));
        out->insert(out->end(), digits.begin(), digits.end());
    }
    out->insert(out->end(), content.begin(), content.end());
}

// The algorithm OID of a PKCS#8 PrivateKeyInfo and its key bytes (an OCTET STRING).
bool parsePkcs8(const std::vector<uint8_t> &der, std::vector<uint8_t> *oid, std::vector<uint8_t> *key)
{
    DerReader outer{der.data(), der.size()};
    const uint8_t *info;
    size_t infoLength;
    if (!outer.read(0x30, &info, &infoLength))
        return false;
    DerReader fields{info, infoLength};
    const uint8_t *p;
    size_t n;
    if (!fields.read(0x02, &p, &n)) // version
        return false;
    const uint8_t *algorithm;
    size_t algorithmLength;
    if (!fields.read(0x30, &algorithm, &algorithmLength))
        return false;
    DerReader algorithmFields{algorithm, algorithmLength};
    if (!algorithmFields.read(0x06, &p, &n))
        return false;
    oid->assign(p, p + n);
    if (!fields.read(0x04, &p, &n))
        return false;
    key->assign(p, p + n);
    return true;
}

std::string oidText(const std::vector<uint8_t> &oid)
{
    if (oid.empty())
        return "?";
    std::string text = std::to_string(oid[0] / 40) + "." + std::to_string(oid[0] % 40);
    unsigned long value = 0;
    for (size_t i = 1; i < oid.size(); ++i) {
        value = (value << 7) | (oid[i] & 0x7F);
        if (!(oid[i] & 0x80)) {
            text += "." + std::to_string(value);
            value = 0;
        }
    }
    return text;
}

bool readWholeFile(const std::string &path, std::string *out, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *out = buffer.str();
    return true;
}

} // namespace

bool initSigning(std::string *error)
{
    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        *error = e.what();
        return false;
    }
    return true;
}

PrivateKey::~PrivateKey()
{
    if (m_Valid)
        rsa_free(&m_Key);
}

int PrivateKey::bits()
{
    return m_Valid ? rsa_get_size(&m_Key) * 8 : 0;
}

bool PrivateKey::importPkcs1(const std::vector<uint8_t> &der, const std::string &path, std::string *error)
{
    const int err = rsa_import(der.data(), der.size(), &m_Key);
    if (err != CRYPT_OK) {
        *error = "'" + path + "' holds no readable RSA private key (" + cryptError("rsa_import", err) + ")";
        return false;
    }
    m_Valid = true;
    if (m_Key.type != PK_PRIVATE) {
        *error = "'" + path + "' holds a public key; signing needs the private key";
        return false;
    }
    return true;
}

bool PrivateKey::read(const std::string &path, std::string *error)
{
    std::string text;
    if (!readWholeFile(path, &text, error))
        return false;
    const std::string begin = "-----BEGIN ";
    const size_t start = text.find(begin);
    const size_t labelEnd = start == std::string::npos ? start : text.find("-----", start + begin.size());
    if (labelEnd == std::string::npos) {
        *error = "'" + path + "' is not a PEM key file (no \"-----BEGIN\" line)";
        return false;
    }
    const std::string label = text.substr(start + begin.size(), labelEnd - start - begin.size());
    const std::string end = "-----END " + label + "-----";
    const size_t bodyStart = labelEnd + 5;
    const size_t bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string::npos) {
        *error = "'" + path + "' is not a PEM key file (no \"" + end + "\" line)";
        return false;
    }
    std::string body = text.substr(bodyStart, bodyEnd - bodyStart);

    if (label == "ENCRYPTED PRIVATE KEY" || body.find("ENCRYPTED") != std::string::npos) {
        *error = "'" + path + "' is an encrypted key; decrypt it first (openssl pkey -in KEY -out PLAIN_KEY)";
        return false;
    }
    if (label == "PUBLIC KEY" || label == "RSA PUBLIC KEY") {
        *error = "'" + path + "' holds a public key; signing needs the private key";
        return false;
    }
    if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY") {
        *error = "'" + path + "' holds a \"" + label + "\", not an RSA private key";
        return false;
    }

    body.erase(std::remove_if(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); }),
               body.end());
    std::vector<uint8_t> der(body.size());
    unsigned long derLength = der.size();
    const int err = base64_decode(reinterpret_cast<const unsigned char *>(body.data()), body.size(), der.data(),
                                  &derLength);
    if (err != CRYPT_OK) {
        *error = "'" + path + "' has a damaged PEM body (" + cryptError("base64_decode", err) + ")";
        return false;
    }
    der.resize(derLength);

    if (label == "RSA PRIVATE KEY")
        return importPkcs1(der, path, error);

    std::vector<uint8_t> oid, key;
    if (!parsePkcs8(der, &oid, &key)) {
        *error = "'" + path + "' is not a PKCS#8 private key";
        return false;
    }
    if (!std::equal(oid.begin(), oid.end(), std::begin(kRsaEncryptionOid), std::end(kRsaEncryptionOid))) {
        *error = "'" + path + "' is not an RSA key (its algorithm is " + oidText(oid) +
                 "); make one with 'hrw-tool keygen' or 'openssl genpkey -algorithm RSA'";
        return false;
    }
    return importPkcs1(key, path, error);
}

bool validKeyBits(int bits, std::string *error)
{
    if (bits >= 1024 && bits <= 4096 && bits % 8 == 0)
        return true;
    *error = "the key size must be a multiple of 8 from 1024 to 4096 bits, not " + std::to_string(bits);
    return false;
}

bool PrivateKey::generate(int bits, std::string *error)
{
    if (!validKeyBits(bits, error))
        return false;
    const int err = rsa_make_key(nullptr, s_PrngIdx, bits / 8, kPublicExponent, &m_Key);
    if (err != CRYPT_OK) {
        *error = cryptError("rsa_make_key", err);
        return false;
    }
    m_Valid = true;
    return true;
}

bool PrivateKey::pem(std::string *out, std::string *error)
{
    std::vector<uint8_t> pkcs1(16384);
    unsigned long pkcs1Length = pkcs1.size();
    int err = rsa_export(pkcs1.data(), &pkcs1Length, PK_PRIVATE, &m_Key);
    if (err != CRYPT_OK) {
        *error = cryptError("rsa_export", err);
        return false;
    }
    pkcs1.resize(pkcs1Length);

    std::vector<uint8_t> algorithm, fields, info;
    appendDer(&algorithm, 0x06, std::vector<uint8_t>(std::begin(kRsaEncryptionOid), std::end(kRsaEncryptionOid)));
    appendDer(&algorithm, 0x05, {});
    appendDer(&fields, 0x02, {0});
    appendDer(&fields, 0x30, algorithm);
    appendDer(&fields, 0x04, pkcs1);
    appendDer(&info, 0x30, fields);

    std::string base64(info.size() * 4 / 3 + 8, '\0');
    unsigned long base64Length = base64.size();
    err = base64_encode(info.data(), info.size(), reinterpret_cast<unsigned char *>(&base64[0]), &base64Length);
    if (err != CRYPT_OK) {
        *error = cryptError("base64_encode", err);
        return false;
    }
    base64.resize(base64Length);
    *out = "-----BEGIN PRIVATE KEY-----\n";
    for (size_t i = 0; i < base64.size(); i += 64)
        *out += base64.substr(i, 64) + "\n";
    *out += "-----END PRIVATE KEY-----\n";
    return true;
}

bool PrivateKey::publicKeyDer(std::vector<uint8_t> *out, std::string *error)
{
    out->resize(4096);
    unsigned long length = out->size();
    const int err = rsa_export(out->data(), &length, PK_PUBLIC, &m_Key);
    if (err != CRYPT_OK) {
        *error = cryptError("rsa_export", err);
        return false;
    }
    out->resize(length);
    return true;
}

bool PrivateKey::sign(const uint8_t *message, size_t length, std::vector<uint8_t> *signature, std::string *error,
                      SignatureHash which)
{
    // LibTomCrypt aborts on a null pointer, even for no bytes.
    static const uint8_t kNothing = 0;
    if (length == 0)
        message = &kNothing;
    unsigned char hash[32];
    unsigned long hashLength = sizeof hash;
    int err = hash_memory(signatureHashIndex(which), message, length, hash, &hashLength);
    if (err != CRYPT_OK) {
        *error = cryptError("hash_memory", err);
        return false;
    }
    signature->resize(rsa_get_size(&m_Key));
    unsigned long signatureLength = signature->size();
    err = rsa_sign_hash_ex(hash, hashLength, signature->data(), &signatureLength, LTC_PKCS_1_PSS, nullptr,
                           s_PrngIdx, signatureHashIndex(which), signatureSaltLength(which), &m_Key);
    if (err != CRYPT_OK) {
        *error = cryptError("rsa_sign_hash", err);
        return false;
    }
    signature->resize(signatureLength);

    // Check it the way the updater will: against the exported public key.
    std::vector<uint8_t> der;
    if (!publicKeyDer(&der, error))
        return false;
    try {
        rsa_key publicKey;
        importPublicKey(publicKey, der.data(), der.size());
        struct Release {
            rsa_key *key;
            ~Release() { rsa_free(key); }
        } release{&publicKey};
        if (!verifySignature(publicKey, which, message, length, signature->data(), signature->size())) {
            *error = "the new signature does not verify";
            return false;
        }
    } catch (const crypt_exception &e) {
        *error = std::string("the new signature does not verify: ") + e.what();
        return false;
    }
    return true;
}

} // namespace hrwtool
