#include "tools/verify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "delta/common/status.h"
#include "productini/filenames.h"
#include "productini/productini.h"
#include "productini/updateplan.h"
#include "signing/crypt.h"
#include "tools/productini.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// The updater unpacks a product ini under this cap (IniDownloadTaskSpecification::iniLimit).
constexpr uint32_t kIniLimit = uint32_t(64) << 20;

std::string quoted(const std::string &path)
{
    return "'" + path + "'";
}

std::string quoted(const QString &path)
{
    return quoted(path.toStdString());
}

bool readWhole(const std::string &path, QByteArray *bytes, std::string *error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + quoted(path) + ": " + file.errorString().toStdString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// SHA-512 in hex and the size of a file, read in pieces; false when it cannot be read.
bool hashFile(const QString &path, QString *digest, qint64 *size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!hash.addData(&file))
        return false;
    *digest = QString::fromLatin1(hash.result().toHex());
    *size = file.size();
    return true;
}

// What gunzip gives, hashed as it comes; false when the stream is not whole and sound.
bool hashGunzipped(const QString &path, QString *digest, qint64 *size)
{
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    int count;
    while ((count = gzread(in, buffer.data(), unsigned(buffer.size()))) > 0) {
        hash.addData(buffer.data(), count);
        total += count;
    }
    int status = Z_OK;
    if (count == 0)
        gzerror(in, &status);
    const bool whole = count == 0 && status == Z_OK;
    if (gzclose(in) != Z_OK || !whole)
        return false;
    *digest = QString::fromLatin1(hash.result().toHex());
    *size = total;
    return true;
}

std::string count(size_t n, const char *thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : std::strcmp(thing, "patch") == 0 ? "es" : "s");
}

// An installation on disk, as the updater's list task sees it.
class DirectoryTree : public productini::InstalledTree
{
public:
    explicit DirectoryTree(const QString &root) : m_Root(root) {}
    bool exists(const QString &path) const override { return QFileInfo::exists(at(path)); }
    bool isDirectory(const QString &path) const override
    {
        const QFileInfo info(at(path));
        return info.isDir() && !info.isSymLink();
    }
    QStringList entries(const QString &dir) const override
    {
        return QDir(at(dir)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                       QDir::Name);
    }
    QString digest(const QString &path) const override
    {
        QString digest;
        qint64 size;
        return QFileInfo(at(path)).isFile() && hashFile(at(path), &digest, &size) ? digest : QString();
    }
    QString at(const QString &path) const { return m_Root + QLatin1Char('/') + path; }

private:
    QString m_Root;
};

class Verifier
{
public:
    Verifier(const VerifyOptions &options, std::ostream &out) : m_Options(options), m_Out(out) {}

    ~Verifier()
    {
        if (m_Key)
            rsa_free(&m_KeyData);
        if (!m_Scratch.empty())
            nftw(
                m_Scratch.c_str(),
                [](const char *file, const struct stat *, int type, struct FTW *) {
                    return type == FTW_DP ? rmdir(file) : unlink(file);
                },
                8, FTW_DEPTH | FTW_PHYS);
    }

    bool run(std::string *fault)
    {
        m_Fault = fault;
        m_Dir = m_Options.releaseDir + "/" + std::to_string(m_Options.version);
        struct stat info;
        if (stat(m_Dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(quoted(m_Dir) + " is not a directory: the release of version " +
                        std::to_string(m_Options.version) + " is not there");
        if (!readKey())
            return false;
        std::string pattern = (qEnvironmentVariableIsEmpty("TMPDIR") ? std::string("/tmp")
                                                                      : qgetenv("TMPDIR").toStdString()) +
                              "/hrw-verify-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            return fail(std::string("cannot create a scratch directory: ") + std::strerror(errno));
        m_Scratch = pattern;
        // The updater stage reads the updater's ini first, then the client stage the client's.
        for (const char *product : {"updater", "client"}) {
            if (!verifyProduct(product))
                return false;
        }
        m_Out << "release " << m_Dir << ": good" << std::endl;
        return true;
    }

private:
    bool fail(const std::string &text)
    {
        *m_Fault = text;
        return false;
    }

    bool readKey()
    {
        QByteArray der;
        std::string error;
        if (!readWhole(m_Options.publicKeyPath, &der, &error))
            return fail(error);
        try {
            initCrypto();
            importPublicKey(m_KeyData, reinterpret_cast<const unsigned char *>(der.constData()),
                            static_cast<unsigned long>(der.size()));
        } catch (const crypt_exception &e) {
            return fail(quoted(m_Options.publicKeyPath) + " is not an RSA public key in DER form: " + e.what());
        }
        m_Key = true;
        return true;
    }

    bool verifyProduct(const std::string &product)
    {
        const std::string name = productIniName(product);
        const std::string packed = m_Dir + "/" + packedName(name);
        const std::string signature = m_Dir + "/" + signatureName(name);
        const std::string signature256 = m_Dir + "/" + signature256Name(name);
        // New updaters require it for the client's ini; for the updater's, releases made
        // before have none, so it is checked where it is there, as the updater does.
        const bool client = product == "client";
        const bool has256 = client || QFile::exists(QString::fromStdString(signature256));
        QByteArray packedBytes, signatureBytes, signature256Bytes;
        std::string error;
        if (!readWhole(packed, &packedBytes, &error))
            return fail(error + " (the " + product + "'s product ini; both products make a release)");
        if (!readWhole(signature, &signatureBytes, &error))
            return fail(error + " (the signature of the " + product + "'s product ini)");
        if (has256 && !readWhole(signature256, &signature256Bytes, &error))
            return fail(error + " (the SHA-256 signature of the " + product + "'s product ini, which new " +
                        "updaters require)");
        delta::ByteSink plain(kIniLimit);
        if (!delta::UnpackPackedBytes(reinterpret_cast<const uint8_t *>(packedBytes.constData()),
                                      size_t(packedBytes.size()), &plain))
            return fail(quoted(packed) + " is not a packed file that unpacks whole (to at most 64 MiB, as the "
                                         "updater unpacks a product ini)");
        std::string why;
        if (!verifyBytes(plain, SignatureHash::Sha1, signatureBytes, &why))
            return fail(quoted(signature) + " is not a signature of " + quoted(packed) + " by the key " +
                        quoted(m_Options.publicKeyPath) + why + "; an updater with that key refuses the release");
        if (has256 && !verifyBytes(plain, SignatureHash::Sha256, signature256Bytes, &why))
            return fail(quoted(signature256) + " is not a SHA-256 signature of " + quoted(packed) + " by the key " +
                        quoted(m_Options.publicKeyPath) + why + "; a new updater with that key refuses the release");
        // Printed once both passed: the updater's check of the ini is one, ending once.
        m_Out << "signature " << signature << ": good, by " << m_Options.publicKeyPath << std::endl;
        if (has256)
            m_Out << "signature " << signature256 << ": good, by " << m_Options.publicKeyPath << std::endl;
        else
            m_Out << "signature " << signature256 << ": none; updaters check the updater's only where it is there"
                  << std::endl;

        productini::ProductIni ini;
        QString parseError;
        if (!productini::parse(QByteArray(reinterpret_cast<const char *>(plain.data()), int(plain.length())), &ini,
                               &parseError))
            return fail(quoted(packed) + ": " + parseError.toStdString());
        if (!ini.invalidLines.isEmpty())
            return fail(quoted(packed) + ": the updater passes over lines of the section " +
                        quoted(ini.invalidLines.first()) + " (an unsafe path or a wrong number of fields)");

        int packedFiles = 0;
        qint64 bytes = 0;
        for (const productini::FileLine &line : ini.files) {
            if (!verifyFile(name, line))
                return false;
            packedFiles += !line.installedName.isEmpty();
            bytes += line.size;
        }
        for (const productini::PatchEntry &patch : ini.patches) {
            const QString path = QString::fromStdString(m_Dir) + "/" + patch.section + "/" + patch.patchName;
            if (!verifyListed(name, path, patch.patchSize, patch.patchDigest))
                return false;
            bytes += patch.patchSize;
        }
        m_Out << name << ": " << count(size_t(ini.files.size()), "file") << " (" << packedFiles << " packed) and "
              << count(size_t(ini.patches.size()), "patch") << ", " << bytes
              << " bytes, each of the size and digest listed" << std::endl;
        return m_Options.fromTree.empty() || verifyPatchesFrom(name, ini, client);
    }

    // False with why (": " and the reason, or empty) when signature is not one of plain's.
    bool verifyBytes(const delta::ByteSink &plain, SignatureHash hash, const QByteArray &signature, std::string *why)
    {
        why->clear();
        try {
            return verifySignature(m_KeyData, hash, plain.data(), static_cast<unsigned long>(plain.length()),
                                   reinterpret_cast<const unsigned char *>(signature.constData()),
                                   static_cast<unsigned long>(signature.size()));
        } catch (const crypt_exception &e) {
            *why = std::string(": ") + e.what();
            return false;
        }
    }

    bool verifyListed(const std::string &ini, const QString &path, qint64 size, const QString &digest)
    {
        const QFileInfo info(path);
        if (!info.exists())
            return fail(quoted(path) + " is missing; " + ini + " lists it");
        if (!info.isFile())
            return fail(quoted(path) + " is not a regular file; " + ini + " lists it as a file");
        QString actual;
        qint64 actualSize;
        if (!hashFile(path, &actual, &actualSize))
            return fail("cannot read " + quoted(path));
        if (actualSize != size)
            return fail(quoted(path) + " has " + std::to_string(actualSize) + " bytes; " + ini + " lists " +
                        std::to_string(size));
        if (!productini::digestMatches(actual, digest))
            return fail(quoted(path) + " does not have the SHA-512 digest " + ini + " lists for it");
        return true;
    }

    bool verifyFile(const std::string &ini, const productini::FileLine &line)
    {
        const QString path = QString::fromStdString(m_Dir) + "/" + line.section + "/" + line.name;
        if (!verifyListed(ini, path, line.size, line.digest))
            return false;
        if (line.installedName.isEmpty())
            return true;
        // As the updater chooses: a "_lzma2_" suffix is the packed container, else gzip.
        QString digest;
        qint64 size = 0;
        if (filenames::isPacked(line.name)) {
            const std::string out = m_Scratch + "/unpacked";
            if (!delta::UnpackPackedFile(QFile::encodeName(path).constData(), out.c_str()))
                return fail(quoted(path) + " does not unpack (a packed file of " + ini + ")");
            const bool read = hashFile(QString::fromStdString(out), &digest, &size);
            unlink(out.c_str());
            if (!read)
                return fail("cannot read what " + quoted(path) + " unpacks to");
        } else if (!hashGunzipped(path, &digest, &size)) {
            return fail(quoted(path) + " is not a whole gzip stream (a packed file of " + ini + ")");
        }
        if (size != line.installedSize || !productini::digestMatches(digest, line.installedDigest))
            return fail(quoted(path) + " unpacks to " + std::to_string(size) + " bytes that are not the " +
                        std::to_string(line.installedSize) + " bytes " + ini + " lists for " +
                        quoted(line.installedName));
        return true;
    }

    // The patches an installation of the tree gets, as the updater's plan picks them,
    // applied to its files.
    bool verifyPatchesFrom(const std::string &ini, const productini::ProductIni &parsed, bool client)
    {
        const QString root = QString::fromStdString(m_Options.fromTree);
        if (!QFileInfo(root).isDir())
            return fail(quoted(root) + " is not a directory");
        const DirectoryTree tree(root);
        productini::UpdatePlan plan = productini::plan(parsed, tree, client, root, QString::fromStdString(m_Dir));
        const QList<productini::PlannedFile *> fetched = plan.toFetch();
        int applied = 0;
        qint64 download = 0;
        for (const productini::PlannedFile *file : fetched)
            download += file->source.size;
        for (const productini::PlannedFile *entry : plan.toInstall()) {
            if (entry->source.production != productini::Production::Patch)
                continue;
            const QString base = tree.at(entry->target);
            const QString patch = QString::fromStdString(m_Dir) + "/" + entry->source.serverPath;
            const std::string out = m_Scratch + "/patched";
            const int status = delta::ApplyEnsemblePatchFiles(QFile::encodeName(base).constData(),
                                                              QFile::encodeName(patch).constData(), out.c_str());
            if (status != delta::STATUS_OK)
                return fail(quoted(patch) + " does not apply to " + quoted(base) + ": " + statusText(status));
            QString digest;
            qint64 size;
            const bool read = hashFile(QString::fromStdString(out), &digest, &size);
            unlink(out.c_str());
            if (!read || size != entry->size || !productini::digestMatches(digest, entry->digest))
                return fail(quoted(patch) + " applied to " + quoted(base) + " does not rebuild the " +
                            std::to_string(entry->size) + " bytes " + ini + " lists for " +
                            quoted(entry->target));
            ++applied;
        }
        m_Out << ini << " over " << m_Options.fromTree << ": " << count(size_t(applied), "patch")
              << " applied, each rebuilding its file; the update downloads " << count(size_t(fetched.size()), "file")
              << ", " << download << " bytes" << std::endl;
        return true;
    }

    const VerifyOptions &m_Options;
    std::ostream &m_Out;
    std::string *m_Fault = nullptr;
    std::string m_Dir;
    std::string m_Scratch;
    rsa_key m_KeyData{};
    bool m_Key = false;
};

} // namespace

bool verifyRelease(const VerifyOptions &options, std::ostream &out, std::string *fault)
{
    Verifier verifier(options, out);
    return verifier.run(fault);
}

} // namespace hrwtool
