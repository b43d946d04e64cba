// hrw-tool keygen and sign, checked against openssl and against the updater's own check.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "signing/crypt.h"
#include "tooltest.h"

namespace {

class SigningTest : public ToolTest
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    // Runs a shell command line in the scratch directory; its exit status.
    int shell(const std::string &command)
    {
        const int status = std::system(("cd '" + m_Dir + "' && { " + command + " ; } > openssl.out 2>&1").c_str());
        m_Shell = read(path("openssl.out"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int opensslVerify(const std::string &publicDer, const std::string &file, const std::string &signature)
    {
        return shell("openssl rsa -RSAPublicKey_in -inform DER -in " + publicDer +
                     " -pubout -out verify.pem && openssl dgst -sha1 -verify verify.pem"
                     " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:8 -sigopt rsa_mgf1_md:sha1"
                     " -signature " +
                     signature + " " + file);
    }

    // The same for the SHA-256 signature: MGF1 with SHA-256 and a salt of 32 bytes.
    int opensslVerify256(const std::string &publicDer, const std::string &file, const std::string &signature)
    {
        return shell("openssl rsa -RSAPublicKey_in -inform DER -in " + publicDer +
                     " -pubout -out verify.pem && openssl dgst -sha256 -verify verify.pem"
                     " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256"
                     " -signature " +
                     signature + " " + file);
    }

    // The updater's check of a signature against a DER public key.
    bool updaterAccepts(const std::string &publicDer, const std::string &message, const std::string &signature)
    {
        const std::string der = read(path(publicDer));
        rsa_key key;
        importPublicKey(key, reinterpret_cast<const unsigned char *>(der.data()), der.size());
        bool ok = false;
        try {
            ok = verifySignature(key, reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                 reinterpret_cast<const unsigned char *>(signature.data()), signature.size());
        } catch (const crypt_exception &) {
            ok = false;
        }
        rsa_free(&key);
        return ok;
    }

    std::string m_Shell;
};

struct KeySource
{
    const char *name;
    // Makes "key.pem" (and, for hrw-tool keygen, "public.der") in the scratch directory.
    std::string command;
    bool fromKeygen;
    int bits;
};

class SigningKeyTest : public SigningTest, public ::testing::WithParamInterface<KeySource>
{
};

TEST_P(SigningKeyTest, SignatureVerifiesWithOpensslAndTheUpdater)
{
    const KeySource &source = GetParam();
    if (source.fromKeygen) {
        ASSERT_EQ(run(source.command + " " + q("key.pem") + " " + q("public.der")), 0) << m_Err;
        EXPECT_NE(m_Out.find(std::to_string(source.bits) + "-bit"), std::string::npos) << m_Out;
        struct stat info;
        ASSERT_EQ(stat(path("key.pem").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "the private key is its owner's alone";
        // openssl reads the private key, and derives exactly the public key keygen wrote.
        ASSERT_EQ(shell("openssl pkey -in key.pem -check -noout"), 0) << m_Shell;
        ASSERT_EQ(shell("openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out derived.der"), 0) << m_Shell;
        EXPECT_EQ(read(path("derived.der")), read(path("public.der")));
        ASSERT_EQ(shell("openssl rsa -in key.pem -noout -text | head -1"), 0);
        EXPECT_NE(m_Shell.find(std::to_string(source.bits) + " bit"), std::string::npos) << m_Shell;
    } else {
        ASSERT_EQ(shell(source.command), 0) << m_Shell;
        ASSERT_EQ(shell("openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out public.der"), 0) << m_Shell;
    }

    const std::string message = "[client]\nfile=digest::12\n";
    write("message", message);
    ASSERT_EQ(run("sign " + q("key.pem") + " " + q("message") + " " + q("message.sig")), 0) << m_Err;
    const std::string signature = read(path("message.sig"));
    EXPECT_EQ(signature.size(), size_t(source.bits / 8)) << "a raw signature as long as the modulus";
    EXPECT_EQ(opensslVerify("public.der", "message", "message.sig"), 0) << m_Shell;
    EXPECT_TRUE(updaterAccepts("public.der", message, signature));
    // Beside it the SHA-256 one, which is no SHA-1 signature.
    EXPECT_EQ(read(path("message.sig256")).size(), size_t(source.bits / 8));
    EXPECT_EQ(opensslVerify256("public.der", "message", "message.sig256"), 0) << m_Shell;
    EXPECT_NE(opensslVerify("public.der", "message", "message.sig256"), 0) << m_Shell;
    EXPECT_NE(opensslVerify256("public.der", "message", "message.sig"), 0) << m_Shell;

    // Both refuse the signature for other bytes.
    write("changed", "[client]\nfile=digest::13\n");
    EXPECT_NE(opensslVerify("public.der", "changed", "message.sig"), 0) << m_Shell;
    EXPECT_NE(opensslVerify256("public.der", "changed", "message.sig256"), 0) << m_Shell;
    EXPECT_FALSE(updaterAccepts("public.der", read(path("changed")), signature));

    // PSS signatures are randomised by their salt; each one verifies.
    ASSERT_EQ(run("sign " + q("key.pem") + " " + q("message") + " " + q("again.sig")), 0) << m_Err;
    EXPECT_NE(read(path("again.sig")), signature);
    EXPECT_TRUE(updaterAccepts("public.der", message, read(path("again.sig"))));

    // An empty file can be signed too.
    write("empty", "");
    ASSERT_EQ(run("sign " + q("key.pem") + " " + q("empty") + " " + q("empty.sig")), 0) << m_Err;
    EXPECT_EQ(opensslVerify("public.der", "empty", "empty.sig"), 0) << m_Shell;
    EXPECT_TRUE(updaterAccepts("public.der", "", read(path("empty.sig"))));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SigningKeyTest,
    ::testing::Values(KeySource{"KeygenDefault", "keygen", true, 2048},
                      KeySource{"Keygen1024", "keygen --bits 1024", true, 1024},
                      KeySource{"Keygen3072", "keygen --bits=3072", true, 3072},
                      KeySource{"OpensslGenpkeyPkcs8", "openssl genpkey -algorithm RSA -out key.pem", false, 2048},
                      KeySource{"OpensslPkcs1", "openssl genrsa -traditional -out key.pem 1024", false, 1024}),
    [](const ::testing::TestParamInfo<KeySource> &info) { return std::string(info.param.name); });

TEST_F(SigningTest, OpensslSignaturesAgainstTheUpdaterCheck)
{
    ASSERT_EQ(run("keygen --bits 1024 " + q("key.pem") + " " + q("public.der")), 0) << m_Err;
    const std::string message = "product ini bytes";
    write("message", message);
    struct Case
    {
        const char *options;
        bool accepted;
    };
    const Case cases[] = {
        {"-sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:8 -sigopt rsa_mgf1_md:sha1", true},
        {"-sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20", false},
        {"-sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:0", false},
        {"-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:8", false},
        {"-sha1", false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(shell(std::string("openssl dgst ") + c.options + " -sign key.pem -out message.sig message"), 0)
            << c.options << m_Shell;
        EXPECT_EQ(updaterAccepts("public.der", message, read(path("message.sig"))), c.accepted) << c.options;
    }
}

struct BadKey
{
    const char *name;
    std::string make; // shell command making "key.pem"; empty: no key file at all
    std::string message;
};

class SigningBadKeyTest : public SigningTest, public ::testing::WithParamInterface<BadKey>
{
};

TEST_P(SigningBadKeyTest, RefusedWithAClearMessage)
{
    if (!GetParam().make.empty()) {
        ASSERT_EQ(shell(GetParam().make), 0) << m_Shell;
    }
    write("message", "bytes");
    EXPECT_EQ(run("sign " + q("key.pem") + " " + q("message") + " " + q("message.sig")), 1);
    EXPECT_EQ(m_Err.rfind("hrw-tool sign: ", 0), 0u) << m_Err;
    EXPECT_NE(m_Err.find(GetParam().message), std::string::npos) << m_Err;
    EXPECT_FALSE(exists("message.sig"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SigningBadKeyTest,
    ::testing::Values(
        BadKey{"Missing", "", "cannot read '"},
        BadKey{"EllipticCurve", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem",
               "is not an RSA key (its algorithm is 1.2.840.10045.2.1)"},
        BadKey{"Ed25519", "openssl genpkey -algorithm ed25519 -out key.pem", "is not an RSA key"},
        BadKey{"TraditionalEc", "openssl ecparam -name prime256v1 -genkey -noout -out key.pem",
               "holds a \"EC PRIVATE KEY\", not an RSA private key"},
        BadKey{"PublicKey", "openssl genpkey -algorithm RSA -out p.pem && openssl pkey -in p.pem -pubout -out key.pem",
               "holds a public key"},
        BadKey{"Encrypted",
               "openssl genpkey -algorithm RSA -aes-128-cbc -pass pass:secret -out key.pem",
               "is an encrypted key"},
        BadKey{"NotPem", "echo 'not a key' > key.pem", "is not a PEM key file"},
        BadKey{"DamagedBody",
               "echo '-----BEGIN PRIVATE KEY-----' > key.pem; echo AAAA >> key.pem;"
               " echo '-----END PRIVATE KEY-----' >> key.pem",
               "is not a PKCS#8 private key"}),
    [](const ::testing::TestParamInfo<BadKey> &info) { return std::string(info.param.name); });

TEST_F(SigningTest, KeygenNeverOverwritesAPrivateKeyAndChecksItsArguments)
{
    write("key.pem", "precious");
    EXPECT_EQ(run("keygen " + q("key.pem") + " " + q("public.der")), 1);
    EXPECT_NE(m_Err.find("already exists; a private key is never overwritten"), std::string::npos) << m_Err;
    EXPECT_EQ(read(path("key.pem")), "precious");
    EXPECT_FALSE(exists("public.der"));

    struct Case
    {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"keygen --bits 1000 NEW PUB", "multiple of 8 from 1024 to 4096 bits, not 1000"},
        {"keygen --bits 8192 NEW PUB", "not 8192"},
        {"keygen --bits many NEW PUB", "--bits needs a number, not 'many'"},
        {"keygen NEW", "expected PRIVATE_KEY PUBLIC_KEY_DER"},
        {"sign NEW", "expected PRIVATE_KEY FILE SIGNATURE"},
    };
    for (const Case &c : cases) {
        const std::string arguments = withPaths(c.arguments, {"NEW", "PUB"});
        EXPECT_EQ(run(arguments), 2) << arguments;
        EXPECT_NE(m_Err.find(c.message), std::string::npos) << m_Err;
        EXPECT_FALSE(exists("new")) << arguments;
        EXPECT_FALSE(exists("pub")) << arguments;
    }
}

} // namespace
