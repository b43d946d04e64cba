#include "tools/release.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>

#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "delta/common/jobs.h"
#include "delta/make/ensemblegenerator.h"
#include "delta/make/packfile.h"
#include "productini/filenames.h"
#include "productini/inilines.h"
#include "productini/productini.h"
#include "productini/releasesection.h"
#include "signing/crypt.h"
#include "tools/filetree.h"
#include "tools/productini.h"
#include "tools/signing.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Install programs are shipped under a directory named after the release, so that their
// installed copy never matches and the updater always fetches them into its session
// directory, where it starts them from. Every release deletes what older ones left there.
// A function: a constant made from another file's global could be made before that global.
std::string installDirectory()
{
    return filenames::installPrograms.toStdString();
}

// One patch from one older version of a file. packAndPatch() sets the base fields and the name,
// makePatch() sets size and digest once the patch is proved, and placeFiles() decides whether it
// is listed.
struct PatchPlan
{
    std::string baseDigest;
    uint64_t baseSize = 0;
    std::string baseSource;
    std::string name; // its key, relative to the section directory
    uint64_t size = 0;
    std::string digest;
    bool listed = false;
};

// What is released for one file of the tree. file points into m_Tree's map, whose elements keep
// their addresses, so m_Tree must not be refilled while plans exist.
struct FilePlan
{
    std::string path;
    const TreeFile *file = nullptr;
    uint64_t packedSize = 0;
    std::string packedDigest;
    bool packed = false;
    std::vector<PatchPlan> patches;

    // Meaningful after placeFiles() has set packed. It is the cost without a patch, which can
    // exceed the file's own size when the packed form was chosen to make patching possible.
    uint64_t downloadSize() const { return packed ? packedSize : file->size; }
};

struct CommandPlan
{
    bool postInstall = false;
    bool optional = false;
    std::string program; // path in the tree
    QStringList args;    // without their leading "--", which the updater puts back
};

// Gives the same lower-case hexadecimal SHA-512 as hashTreeFile(), so results of the two can be
// compared as strings. fromRawData() lends the bytes to the hash without copying them, so data has
// to stay valid during the call.
std::string digestOf(const uint8_t *data, size_t length)
{
    return QCryptographicHash::hash(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(length)),
                                    QCryptographicHash::Sha512)
        .toHex()
        .toStdString();
}

// Makes each missing level in turn: "a/b/c" gives "a", "a/b" and "a/b/c". Starting at position 1
// skips the slash of an absolute path, and an empty path makes nothing and succeeds.
bool makeDirectories(const std::string &path, std::string *error)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        // An existing name counts as success. If it is not a directory, creating the next level
        // inside it fails and reports the trouble.
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create the directory '" + part + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// "a/b/c" gives "a/b", and a name without a slash gives an empty string, which planDeletes() takes
// to mean the top of the tree.
std::string parentOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void removeTree(const std::string &path)
{
    // FTW_DEPTH visits the contents before their directory, so rmdir() finds it empty. FTW_PHYS
    // does not follow symbolic links, so a link is removed and its target is left alone. Failures
    // are passed over, because this is clean-up with nobody to report to.
    nftw(
        path.c_str(),
        [](const char *file, const struct stat *, int type, struct FTW *) {
            if (type == FTW_DP)
                rmdir(file);
            else
                unlink(file);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Whether the DER public key at `path` is the public half of `key`: both as LibTomCrypt
// exports them, after the updater's own import of the file.
bool publicHalfMatches(PrivateKey &key, const std::string &path, std::string *error)
{
    InputFile file;
    if (!file.Open(path, error))
        return false;
    const delta::ByteSource bytes = file.source();
    std::vector<uint8_t> given(4096), own;
    unsigned long length = given.size();
    try {
        rsa_key imported;
        importPublicKey(imported, bytes.position(), static_cast<unsigned long>(bytes.Remaining()));
        const int err = rsa_export(given.data(), &length, PK_PUBLIC, &imported);
        rsa_free(&imported);
        throwOnError(err, "rsa_export");
    } catch (const crypt_exception &e) {
        *error = "'" + path + "' is not an RSA public key in DER form: " + e.what();
        return false;
    }
    given.resize(length);
    if (!key.publicKeyDer(&own, error))
        return false;
    if (own != given) {
        *error = "the private key is not the one whose public half is '" + path +
                 "': the updaters that embed that key would refuse this release";
        return false;
    }
    return true;
}

// 1020 -> "1,020".
std::string grouped(uint64_t n)
{
    std::string digits = std::to_string(n);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(size_t(at), ",");
    return digits;
}

// "310 of 1,020 MB", in the unit that suits the total.
std::string bytesOf(uint64_t done, uint64_t total)
{
    uint64_t unit = 1;
    const char *name = "bytes";
    if (total >= 10000000) {
        unit = 1000000;
        name = "MB";
    } else if (total >= 10000) {
        unit = 1000;
        name = "kB";
    }
    return grouped(done / unit) + " of " + grouped(total / unit) + " " + name;
}

// "45 s", "1 min 02 s", "1 h 05 min".
std::string durationOf(std::chrono::steady_clock::duration elapsed)
{
    const long long s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    char text[32];
    if (s < 60)
        snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    return text;
}

// Runs the jobs on `threads` threads; stops handing out jobs after the first failure.
bool runJobs(const std::vector<std::function<bool(std::string *)>> &jobs, unsigned threads, std::string *error)
{
    std::atomic<size_t> next(0);
    std::atomic<bool> failed(false);
    std::mutex errorLock;
    auto worker = [&]() {
        // next++ gives each index to one thread. The failed flag is tested before an index is
        // taken; jobs already running when another fails are finished, not interrupted.
        for (size_t i; !failed && (i = next++) < jobs.size();) {
            std::string reason;
            if (!jobs[i](&reason)) {
                std::lock_guard<std::mutex> lock(errorLock);
                // exchange() returns the former value, so only the first failure writes its reason
                // and later ones do not replace it.
                if (!failed.exchange(true))
                    *error = reason;
            }
        }
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too. With 4 threads and 3 jobs, two
    // are started here and the caller is the third, so no thread is started without a job to take.
    for (unsigned t = 1; t < threads && t < jobs.size(); ++t)
        pool.emplace_back(worker);
    worker();
    // The workers use this function's local variables by reference, so all of them must have ended
    // before it returns. Joining also makes the results that jobs stored visible to the caller.
    for (std::thread &thread : pool)
        thread.join();
    return !failed;
}

class ReleaseBuilder
{
public:
    ReleaseBuilder(const ReleaseOptions &options)
        : m_Options(options)
        , m_Section(options.product)
        , m_Threads(options.jobs ? options.jobs : delta::UsableCores())
    {
    }

    // Covers failure and success alike. After a failed run the unfinished release goes; after an
    // item by item publish() the replaced items set aside in staging go with it. When staging
    // itself became the version directory, m_Staging is empty and nothing is removed.
    ~ReleaseBuilder()
    {
        if (!m_Staging.empty())
            removeTree(m_Staging);
    }

    bool run(std::string *error)
    {
        if (m_Options.product != "client" && m_Options.product != "updater")
            return fail(error, "--product must be client or updater, not '" + m_Options.product + "'");
        if (m_Options.version <= 0)
            return fail(error, "--version must be a positive whole number");
        m_PatchFormat = releasePatchFormat(m_Options.product, m_Options.patchFormat);
        if (m_PatchFormat == 0)
            return fail(error, "--patch-format " + std::to_string(m_Options.patchFormat) +
                                   " cannot be used for the " + m_Options.product +
                                   ": its patches are applied by the updater installed in the field, which reads "
                                   "only format 1");
        if (m_Options.allowDowngradeFrom < 0 || (m_Options.allowDowngradeFrom > 0 && m_Options.allowDowngradeFrom <= m_Options.version))
            return fail(error, "--allow-downgrade-from must name a version above --version");
        if (!initSigning(error) || !m_Key.read(m_Options.keyPath, error))
            return false;
        if (!m_Options.publicKeyPath.empty() && !publicHalfMatches(m_Key, m_Options.publicKeyPath, error)) {
            *error = "'" + m_Options.keyPath + "': " + *error;
            return false;
        }
        if (!readFileTree(m_Options.tree, &m_Tree, error))
            return false;
        if (m_Tree.files.empty())
            return fail(error, "'" + m_Options.tree + "' holds no files");
        m_Old.resize(m_Options.fromTrees.size());
        for (size_t i = 0; i < m_Old.size(); ++i) {
            if (!readFileTree(m_Options.fromTrees[i], &m_Old[i], error))
                return false;
        }
        if (pathInside(m_Options.outDir, m_Options.tree))
            return fail(error, "OUT_DIR '" + m_Options.outDir + "' lies inside the tree '" + m_Options.tree + "'");
        if (!checkNames(error) || !planDeletes(error) || !planCommands(error))
            return false;

        m_Final = m_Options.outDir + "/" + std::to_string(m_Options.version);
        if (!checkVersionDirectory(error))
            return false;
        if (!makeDirectories(m_Options.outDir, error))
            return false;
        std::string pattern = m_Options.outDir + "/." + std::to_string(m_Options.version) + ".partial-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            return fail(error, "cannot create a directory in '" + m_Options.outDir + "': " + std::strerror(errno));
        m_Staging = pattern;

        return hashFiles(error) && packAndPatch(error) && placeFiles(error) && writeIni(error) && publish(error);
    }

private:
    static bool fail(std::string *error, const std::string &text)
    {
        *error = text;
        return false;
    }

    // The key is the path used in the ini's section: for the client, "bin/app" is staged as
    // "client/bin/app" below m_Staging.
    std::string staged(const std::string &key) const { return m_Staging + "/" + m_Section + "/" + key; }

    // One line per file made, behind the running total: "[12/47 files, 310 of 1,020 MB, 1 min 02 s]";
    // `bytes` is what the job read of the new tree.
    void progress(const std::string &text, uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_OutputLock);
        ++m_Done;
        m_DoneBytes += bytes;
        std::cout << "[" << m_Done << "/" << m_Total << " files, " << bytesOf(m_DoneBytes, m_TotalBytes) << ", "
                  << durationOf(std::chrono::steady_clock::now() - m_Start) << "] " << text << std::endl;
    }

    // Every name the product ini and the session directory will hold must be one the
    // updater reads back as written, and none may stand for two things.
    bool checkNames(std::string *error)
    {
        for (const auto &entry : m_Tree.files) {
            const std::string &path = entry.first;
            const std::string where = "'" + m_Options.tree + "/" + path + "' ";
            const std::string problem = iniNameProblem(path);
            if (!problem.empty())
                return fail(error, where + "cannot be released: its name " + problem);
            const std::string name = path.substr(path.find_last_of('/') + 1);
            const std::string oldPrefix = filenames::oldPrefix.toStdString();
            const std::string newPrefix = filenames::newPrefix.toStdString();
            if (name.compare(0, oldPrefix.size(), oldPrefix) == 0)
                return fail(error, where + "cannot be released: the updater moves replaced files aside under "
                                           "names beginning with \"" + oldPrefix + "\"");
            if (name.compare(0, newPrefix.size(), newPrefix) == 0)
                return fail(error, where + "cannot be released: the updater writes each new file under its name "
                                           "with \"" + newPrefix + "\" in front until it is checked");
            if (m_Tree.hasFile(packedName(path)))
                return fail(error, where + "and '" + packedName(path) + "' cannot both be released: the packed form of "
                                           "the first has the second's name");
            if (path.substr(0, path.find('/')) == installDirectory())
                return fail(error, where + "cannot be released: \"" + installDirectory() +
                                       "\" holds the release's install programs");
            if (path == filenames::journal.toStdString())
                return fail(error, where + "cannot be released: the updater keeps the journal of an installation "
                                           "under this name");
        }
        for (size_t i = 0; i < m_Old.size(); ++i) {
            for (const auto &entry : m_Old[i].files) {
                if (m_Tree.hasDirectory(entry.first))
                    return fail(error, "'" + entry.first + "' is a file in '" + m_Old[i].root + "' but a directory in '" +
                                           m_Tree.root + "'; the updater cannot turn one into the other");
            }
            for (const std::string &directory : m_Old[i].directories) {
                if (m_Tree.hasFile(directory))
                    return fail(error, "'" + directory + "' is a directory in '" + m_Old[i].root + "' but a file in '" +
                                           m_Tree.root + "'; the updater cannot turn one into the other");
            }
        }
        return true;
    }

    // What the older trees have and TREE lacks: the topmost missing path of each, a
    // directory (2) with everything in it, or a file (1).
    bool planDeletes(std::string *error)
    {
        std::map<std::string, int> deletes;
        for (const FileTree &old : m_Old) {
            auto consider = [&](const std::string &path, int value) {
                if (m_Tree.hasFile(path) || m_Tree.hasDirectory(path))
                    return;
                const std::string parent = parentOf(path);
                if (!parent.empty() && !m_Tree.hasDirectory(parent))
                    return; // a missing ancestor is deleted with all it holds
                int &entry = deletes[path];
                entry = std::max(entry, value);
            };
            for (const std::string &directory : old.directories)
                consider(directory, 2);
            for (const auto &entry : old.files)
                consider(entry.first, 1);
        }
        deletes[installDirectory()] = 2;
        for (const auto &entry : deletes) {
            const std::string problem = iniNameProblem(entry.first);
            if (!problem.empty())
                return fail(error, "'" + entry.first + "' cannot be deleted by the release: its name " + problem);
            m_Ini.add(productini::lineOf(productini::DeleteLine{QString::fromStdString(entry.first), entry.second}));
        }
        return true;
    }

    bool planCommands(std::string *error)
    {
        std::set<std::pair<bool, std::string>> seen;
        for (const ReleaseCommand &command : m_Options.commands) {
            const std::string option = command.postInstall ? "--post-install" : "--pre-install";
            // The line is split at white space and quotes have no special meaning, so neither the
            // program's path nor an argument can contain a space.
            std::istringstream words(command.line);
            CommandPlan plan;
            plan.postInstall = command.postInstall;
            plan.optional = command.optional;
            if (!(words >> plan.program))
                return fail(error, option + " needs a program");
            if (!m_Tree.hasFile(plan.program))
                return fail(error, option + " '" + command.line + "': the program '" + plan.program +
                                       "' is not a file of the tree (give its path relative to it)");
            // The program becomes the key of its line, so a second use in the same section would
            // overwrite the first. The pair holds the phase as well, so one program may run both
            // before and after the installation.
            if (!seen.insert({command.postInstall, plan.program}).second)
                return fail(error, option + " names '" + plan.program + "' twice");
            for (std::string word; words >> word;) {
                // The length test refuses a bare "--". An accepted "--silent" is stored as
                // "silent".
                if (word.size() < 3 || word.compare(0, 2, "--") != 0)
                    return fail(error, option + " '" + command.line + "': the updater passes arguments as "
                                                "--NAME[=VALUE]; '" + word + "' is not one");
                // The arguments are joined with this separator in placeFiles(), so one that
                // contained it would be read back as two.
                if (word.find("::") != std::string::npos)
                    return fail(error, option + " '" + command.line + "': an argument cannot contain \"::\"");
                plan.args << QString::fromStdString(word.substr(2));
            }
            m_Commands.push_back(plan);
        }
        return true;
    }

    bool hashFiles(std::string *error)
    {
        std::vector<std::function<bool(std::string *)>> jobs;
        auto add = [&](FileTree &tree) {
            for (auto &entry : tree.files) {
                // Each job gets a pointer to its own map element, so the threads share no
                // TreeFile, and the maps are not changed while the jobs run.
                TreeFile *file = &entry.second;
                jobs.push_back([file](std::string *reason) { return hashTreeFile(file, reason); });
            }
        };
        add(m_Tree);
        for (FileTree &old : m_Old)
            add(old);
        std::cout << "hashing " << jobs.size() << " files" << std::endl;
        return runJobs(jobs, m_Threads, error);
    }

    bool packAndPatch(std::string *error)
    {
        std::vector<std::function<bool(std::string *)>> jobs;
        for (const auto &entry : m_Tree.files) {
            FilePlan plan;
            plan.path = entry.first;
            plan.file = &entry.second;
            if (plan.file->size != 0) {
                std::set<std::string> bases;
                for (const FileTree &old : m_Old) {
                    const auto found = old.files.find(plan.path);
                    // An empty base cannot be mapped by the patcher, and is never worth patching.
                    if (found == old.files.end() || found->second.size == 0 ||
                        found->second.digest == plan.file->digest || !bases.insert(found->second.digest).second)
                        continue;
                    PatchPlan patch;
                    patch.baseDigest = found->second.digest;
                    patch.baseSize = found->second.size;
                    patch.baseSource = found->second.source;
                    patch.name = patchName(plan.path, patch.baseDigest);
                    plan.patches.push_back(patch);
                }
            }
            m_Files.push_back(plan);
        }
        for (FilePlan &plan : m_Files) {
            if (!makeDirectories(parentOf(staged(plan.path)), error))
                return false;
            if (plan.file->size != 0)
                jobs.push_back([this, &plan](std::string *reason) { return pack(&plan, reason); });
            for (PatchPlan &patch : plan.patches)
                jobs.push_back([this, &plan, &patch](std::string *reason) { return makePatch(plan, &patch, reason); });
            m_TotalBytes += plan.file->size * (plan.patches.size() + (plan.file->size != 0));
        }
        m_Total = jobs.size();
        m_Start = std::chrono::steady_clock::now();
        std::cout << "packing and patching: " << m_Total << " files on " << std::min<size_t>(m_Threads, m_Total)
                  << " threads" << std::endl;
        return runJobs(jobs, m_Threads, error);
    }

    // Packs the file (executables preprocessed when that is smaller) and checks that the
    // container unpacks to the file again.
    bool pack(FilePlan *plan, std::string *reason)
    {
        const std::string out = staged(packedName(plan->path));
        InputFile input;
        if (!input.Open(plan->file->source, reason))
            return false;
        const delta::ByteSource source = input.source();
        delta::ByteSink best;
        if (!delta::PackBytes(source.position(), source.Remaining(), true, &best))
            return fail(reason, "could not pack '" + plan->file->source + "'");
        delta::ByteSink plain;
        if (best.length() > 0 && !isPlainContainer(best)) {
            if (!delta::PackBytes(source.position(), source.Remaining(), false, &plain))
                return fail(reason, "could not pack '" + plan->file->source + "'");
            if (plain.length() < best.length())
                best = std::move(plain);
        }
        delta::ByteSink unpacked;
        if (!delta::UnpackPackedBytes(best.data(), best.length(), &unpacked) ||
            digestOf(unpacked.data(), unpacked.length()) != plan->file->digest)
            return fail(reason, "the packed form of '" + plan->file->source + "' does not unpack to it");
        if (!writeOutputFile(out, best.data(), best.length(), reason))
            return false;
        plan->packedSize = best.length();
        plan->packedDigest = digestOf(best.data(), best.length());
        progress("packed " + m_Section + "/" + plan->path + ": " + std::to_string(plan->file->size) + " -> " +
                     std::to_string(plan->packedSize) + " bytes",
                 plan->file->size);
        return true;
    }

    // Reads the three leading varints of the container and looks at the third. A header that
    // cannot be read counts as not plain, which makes pack() try the second form.
    static bool isPlainContainer(const delta::ByteSink &container)
    {
        delta::ByteSource header(container.data(), container.length());
        uint32_t magic, checksum, directive;
        return header.ReadVarint(&magic) && header.ReadVarint(&checksum) && header.ReadVarint(&directive) &&
               directive == delta::PACKED_PLAIN;
    }

    // Makes the patch from one base and checks that it rebuilds the file from that base.
    bool makePatch(const FilePlan &plan, PatchPlan *patch, std::string *reason)
    {
        InputFile base, target;
        if (!base.Open(patch->baseSource, reason) || !target.Open(plan.file->source, reason))
            return false;
        delta::ByteSink bytes;
        const int status = delta::GenerateEnsemblePatch(base.source(), target.source(), &bytes,
                                                        delta::PatchFormat(m_PatchFormat));
        if (status != delta::STATUS_OK)
            return fail(reason, "could not make the patch from '" + patch->baseSource + "' to '" + plan.file->source +
                                    "': " + statusText(status));
        delta::ByteSource baseBytes = base.source();
        delta::ByteSource patchBytes(bytes.data(), bytes.length());
        delta::ByteSink rebuilt;
        if (delta::ApplyEnsemblePatchStreams(&baseBytes, &patchBytes, &rebuilt) != delta::STATUS_OK ||
            digestOf(rebuilt.data(), rebuilt.length()) != plan.file->digest)
            return fail(reason, "the patch from '" + patch->baseSource + "' does not rebuild '" + plan.file->source + "'");
        if (!writeOutputFile(staged(patch->name), bytes.data(), bytes.length(), reason))
            return false;
        patch->size = bytes.length();
        patch->digest = digestOf(bytes.data(), bytes.length());
        progress("patch for " + m_Section + "/" + plan.path + " from '" + patch->baseSource +
                     "': " + std::to_string(patch->size) + " bytes",
                 plan.file->size);
        return true;
    }

    // Chooses each file's line: packed when that is smaller, or when a patch pays (only
    // packed lines can be patched); patches are listed when smaller than the whole download.
    bool placeFiles(std::string *error)
    {
        const QString section = QString::fromStdString(m_Section);
        for (FilePlan &plan : m_Files) {
            const uint64_t whole = plan.file->size != 0 ? std::min(plan.packedSize, plan.file->size) : 0;
            bool patched = false;
            for (PatchPlan &patch : plan.patches) {
                patch.listed = patch.size < whole;
                patched = patched || patch.listed;
                if (!patch.listed && unlink(staged(patch.name).c_str()) != 0)
                    return fail(error, "cannot remove '" + staged(patch.name) + "': " + std::strerror(errno));
            }
            plan.packed = plan.file->size != 0 && (plan.packedSize < plan.file->size || patched);
            const QString path = QString::fromStdString(plan.path);
            const QString digest = QString::fromStdString(plan.file->digest);
            if (plan.packed) {
                m_Ini.add(productini::lineOf(productini::FileLine{
                    section, filenames::packed(path), QString::fromStdString(plan.packedDigest), qint64(plan.packedSize),
                    digest, qint64(plan.file->size), path}));
            } else {
                if (plan.file->size != 0 && unlink(staged(packedName(plan.path)).c_str()) != 0)
                    return fail(error, "cannot remove '" + staged(packedName(plan.path)) + "': " + std::strerror(errno));
                if (!copyInto(plan.file->source, plan.path, error))
                    return false;
                m_Ini.add(productini::lineOf(productini::FileLine{section, path, digest, qint64(plan.file->size), {}, 0, {}}));
            }
            // The updater gives a new file the mode recorded here, not the download's.
            if (plan.file->executable)
                m_Ini.add(productini::executableLine(path));
            for (const PatchPlan &patch : plan.patches) {
                if (patch.listed)
                    m_Ini.add(productini::lineOf(productini::PatchEntry{
                        section, QString::fromStdString(patch.name), QString::fromStdString(patch.digest),
                        qint64(patch.size), path, QString::fromStdString(patch.baseDigest), qint64(patch.baseSize)}));
            }
        }

        // Install programs: plain, so that the download in the session directory is the program.
        const std::string programs = installDirectory() + "/" + std::to_string(m_Options.version) + "/";
        for (const CommandPlan &command : m_Commands) {
            const TreeFile &file = m_Tree.files.at(command.program);
            const std::string key = programs + command.program;
            if (!m_Ini.has(section, QString::fromStdString(key))) {
                if (!makeDirectories(parentOf(staged(key)), error) || !copyInto(file.source, key, error))
                    return false;
                m_Ini.add(productini::lineOf(productini::FileLine{section, QString::fromStdString(key),
                                                                  QString::fromStdString(file.digest),
                                                                  qint64(file.size), {}, 0, {}}));
            }
            m_Ini.add(productini::lineOf(
                productini::CommandLine{QString::fromStdString(key), {QStringLiteral("linux32")}, command.args, !command.optional},
                command.postInstall));
        }
        return true;
    }

    // The directory of the key must exist already: packAndPatch() makes those of the tree's files,
    // and placeFiles() those of the install programs.
    bool copyInto(const std::string &source, const std::string &key, std::string *error)
    {
        InputFile input;
        if (!input.Open(source, error))
            return false;
        const delta::ByteSource bytes = input.source();
        return writeOutputFile(staged(key), bytes.position(), bytes.Remaining(), error);
    }

    // The ini is written and read back with QSettings, packed, and signed; only the packed
    // form and the signature are published.
    bool writeIni(std::string *error)
    {
        const std::string name = productIniName(m_Options.product);
        const std::string work = m_Staging + "/" + name;
        // What the release is: the updater refuses it for any other product or version.
        m_Ini.add({productini::releaseSection, productini::releaseProductKey,
                   QString::fromStdString(releaseProductName(m_Options.product))});
        m_Ini.add({productini::releaseSection, productini::releaseVersionKey, QString::number(m_Options.version)});
        if (m_Options.allowDowngradeFrom > 0)
            m_Ini.add({productini::releaseSection, productini::releaseDowngradeKey,
                       QString::number(m_Options.allowDowngradeFrom)});
        const std::string packedWork = m_Staging + "/" + packedName(name);
        const std::string signatureWork = m_Staging + "/" + signatureName(name);
        if (!m_Ini.write(work, error))
            return false;
        InputFile ini;
        if (!ini.Open(work, error))
            return false;
        const delta::ByteSource bytes = ini.source();
        std::vector<uint8_t> signature;
        if (!delta::PackFile(work.c_str(), packedWork.c_str(), false))
            return fail(error, "could not pack the product ini '" + work + "'");
        if (!m_Key.sign(bytes.position(), bytes.Remaining(), &signature, error))
            return fail(error, "cannot sign the product ini " + name + " with '" + m_Options.keyPath + "': " + *error);
        if (!writeOutputFile(signatureWork, signature.data(), signature.size(), error))
            return false;
        // Beside it, the SHA-256 signature that only new updaters read.
        if (!m_Key.sign(bytes.position(), bytes.Remaining(), &signature, error, SignatureHash::Sha256) ||
            !writeOutputFile(m_Staging + "/" + signature256Name(name), signature.data(), signature.size(), error))
            return false;
        if (unlink(work.c_str()) != 0)
            return fail(error, "cannot remove '" + work + "': " + std::strerror(errno));
        return true;
    }

    // What this release publishes in the version directory, in the order it is put in place:
    // the files first, then the packed ini, and its signature last, so that a client never
    // sees a signed ini before the files it lists.
    std::vector<std::string> publishedItems() const
    {
        const std::string ini = productIniName(m_Options.product);
        return {m_Section, packedName(ini), signature256Name(ini), signatureName(ini)};
    }

    // Both products of a version share its directory; only this product's release in it is
    // refused, unless --force.
    bool checkVersionDirectory(std::string *error) const
    {
        struct stat info;
        // lstat() does not follow links, so a symbolic link at this path is reported as not being
        // a directory, even if it points to one.
        if (lstat(m_Final.c_str(), &info) != 0)
            return true;
        if (!S_ISDIR(info.st_mode))
            return fail(error, "'" + m_Final + "' exists and is not a directory");
        for (const std::string &item : publishedItems()) {
            if (lstat((m_Final + "/" + item).c_str(), &info) == 0 && !m_Options.force)
                return fail(error, "'" + m_Final + "' already holds a release of the " + m_Options.product + " ('" +
                                       item + "'); give --force to replace it");
        }
        return true;
    }

    // Moves the finished release into place: the whole version directory when it is new,
    // else item by item beside the other product's release, putting everything back when a
    // step fails.
    bool publish(std::string *error)
    {
        // The mask can be read only by setting it, so it is put back at once. The worker threads
        // have ended by now and create no files in between. mkdtemp() made the directory for its
        // owner alone; with a mask of 022 it becomes 0755.
        const mode_t mask = umask(0);
        umask(mask);
        if (chmod(m_Staging.c_str(), 0777 & ~mask) != 0)
            return fail(error, "cannot set the permissions of '" + m_Staging + "': " + std::strerror(errno));
        if (!checkVersionDirectory(error))
            return false;
        struct stat info;
        if (lstat(m_Final.c_str(), &info) != 0) {
            // RENAME_NOREPLACE makes the move fail when the directory has appeared since the test
            // above, where a plain rename would replace an empty one.
            if (renameat2(AT_FDCWD, m_Staging.c_str(), AT_FDCWD, m_Final.c_str(), RENAME_NOREPLACE) != 0)
                return fail(error, "cannot move the release to '" + m_Final + "': " + std::strerror(errno));
            // Staging is now the published directory; with the name cleared, the destructor leaves
            // it alone.
            m_Staging.clear();
            summarise();
            return true;
        }

        // Lies inside staging, so items can be renamed into it and are deleted with it by the
        // destructor once the new ones are in place.
        const std::string aside = m_Staging + "/.replaced";
        if (mkdir(aside.c_str(), 0700) != 0)
            return fail(error, "cannot create '" + aside + "': " + std::strerror(errno));
        const std::vector<std::string> items = publishedItems();
        std::vector<std::string> movedAside, movedIn;
        // Takes the new items out first, which frees their names for the old ones. Each list is
        // worked through backwards, so the old items return in publishing order, the signature
        // last.
        auto undo = [&](const std::string &why) {
            for (auto i = movedIn.rbegin(); i != movedIn.rend(); ++i)
                rename((m_Final + "/" + *i).c_str(), (m_Staging + "/" + *i).c_str());
            for (auto i = movedAside.rbegin(); i != movedAside.rend(); ++i)
                rename((aside + "/" + *i).c_str(), (m_Final + "/" + *i).c_str());
            return fail(error, why);
        };
        // Goes backwards so that the old signature disappears first and the files it vouches for
        // last. Items that do not exist are skipped and not recorded, so undo does not look for
        // them.
        for (auto i = items.rbegin(); i != items.rend(); ++i) {
            const std::string old = m_Final + "/" + *i;
            if (lstat(old.c_str(), &info) != 0)
                continue;
            if (rename(old.c_str(), (aside + "/" + *i).c_str()) != 0)
                return undo("cannot move '" + old + "' aside: " + std::strerror(errno));
            movedAside.push_back(*i);
        }
        // The names are free by now, so a name that is taken again was made by someone else in the
        // meantime; the move then fails and everything is put back.
        for (const std::string &item : items) {
            const std::string target = m_Final + "/" + item;
            if (renameat2(AT_FDCWD, (m_Staging + "/" + item).c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
                return undo("cannot move the release to '" + target + "': " + std::strerror(errno));
            movedIn.push_back(item);
        }
        summarise();
        return true;
    }

    // What an installation of each older tree downloads, as the updater chooses.
    void summarise()
    {
        uint64_t treeBytes = 0, wholeBytes = 0;
        size_t packed = 0, patches = 0;
        for (const FilePlan &plan : m_Files) {
            treeBytes += plan.file->size;
            wholeBytes += plan.downloadSize();
            packed += plan.packed;
            for (const PatchPlan &patch : plan.patches)
                patches += patch.listed;
        }
        std::cout << "released " << m_Final << ": " << m_Files.size() << " files (" << packed << " packed), "
                  << patches << " patches; the tree has " << treeBytes << " bytes, a new installation downloads "
                  << wholeBytes << std::endl;
        for (const FileTree &old : m_Old) {
            uint64_t bytes = 0;
            for (const FilePlan &plan : m_Files) {
                const auto found = old.files.find(plan.path);
                // A file with the same digest is already installed and adds nothing to the
                // download.
                if (found != old.files.end() && found->second.digest == plan.file->digest)
                    continue;
                uint64_t cost = plan.downloadSize();
                for (const PatchPlan &patch : plan.patches) {
                    // The bases of one plan have distinct digests, so at most one patch matches
                    // this older file. A listed patch is smaller than the whole download, so its
                    // size replaces the cost without a comparison.
                    if (patch.listed && found != old.files.end() && patch.baseDigest == found->second.digest)
                        cost = patch.size;
                }
                bytes += cost;
            }
            // With 300 of 2000 bytes to fetch this prints 15%. A tree of empty files has a size of
            // 0, and the test avoids dividing by it.
            std::cout << "an installation of " << old.root << " downloads " << bytes << " bytes ("
                      << (treeBytes ? 100.0 * double(bytes) / double(treeBytes) : 0.0) << "% of the tree)"
                      << std::endl;
        }
    }

    const ReleaseOptions &m_Options;
    const std::string m_Section;
    const unsigned m_Threads;
    PrivateKey m_Key;
    FileTree m_Tree;
    std::vector<FileTree> m_Old;
    std::vector<FilePlan> m_Files;
    std::vector<CommandPlan> m_Commands;
    ProductIni m_Ini;
    int m_PatchFormat = 1;
    std::string m_Final;
    std::string m_Staging;
    std::mutex m_OutputLock;
    size_t m_Done = 0;
    size_t m_Total = 0;
    uint64_t m_DoneBytes = 0;
    uint64_t m_TotalBytes = 0;
    std::chrono::steady_clock::time_point m_Start;
};

} // namespace

int releasePatchFormat(const std::string &product, int given)
{
    if (given == 0)
        return product == "client" ? delta::PATCH_FORMAT_2 : delta::PATCH_FORMAT_1;
    if (given != delta::PATCH_FORMAT_1 && given != delta::PATCH_FORMAT_2)
        return 0;
    return given == delta::PATCH_FORMAT_2 && product != "client" ? 0 : given;
}

// The builder is destroyed on return, so staging has been cleaned up by the time the caller sees
// the result. When the result is false, error holds the reason.
bool makeRelease(const ReleaseOptions &options, std::string *error)
{
    ReleaseBuilder builder(options);
    return builder.run(error);
}

} // namespace hrwtool
