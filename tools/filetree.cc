#include "tools/filetree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>

namespace hrwtool {

namespace {

// An empty result means that the path could not be resolved, for example because it does not
// exist. realpath() allocates the buffer when given a null one, so it is released with free().
std::string canonical(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The character after the prefix must be a slash, so "/srv/tree2" is not within "/srv/tree"
// although the text matches. "/" already ends in its slash and is excepted from that test.
bool within(const std::string &path, const std::string &directory)
{
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            (directory == "/" || path[directory.size()] == '/'));
}

struct Walker
{
    FileTree *tree;
    std::string canonicalRoot;
    std::string *error;

    bool fail(const std::string &relative, const std::string &why)
    {
        *error = "'" + tree->root + "/" + relative + "' " + why;
        return false;
    }

    bool walk(const std::string &relative)
    {
        const std::string directory = relative.empty() ? tree->root : tree->root + "/" + relative;
        struct CloseDir {
            void operator()(DIR *d) const { closedir(d); }
        };
        std::unique_ptr<DIR, CloseDir> dir(opendir(directory.c_str()));
        if (!dir)
            return fail(relative, std::string("cannot be read: ") + std::strerror(errno));
        std::vector<std::string> names;
        errno = 0;
        while (dirent *entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        if (errno != 0)
            return fail(relative, std::string("cannot be read: ") + std::strerror(errno));
        dir.reset();

        for (const std::string &name : names) {
            const std::string path = relative.empty() ? name : relative + "/" + name;
            const std::string full = tree->root + "/" + path;
            struct stat info;
            if (lstat(full.c_str(), &info) != 0)
                return fail(path, std::string("cannot be read: ") + std::strerror(errno));
            if (S_ISLNK(info.st_mode)) {
                const std::string target = canonical(full);
                if (target.empty())
                    return fail(path, "is a symbolic link whose target does not exist");
                if (!within(target, canonicalRoot) || target == canonicalRoot)
                    return fail(path, "is a symbolic link that leaves the tree (to '" + target + "')");
                if (stat(full.c_str(), &info) != 0)
                    return fail(path, std::string("cannot be read: ") + std::strerror(errno));
                if (!S_ISREG(info.st_mode))
                    return fail(path, "is a symbolic link to a directory; a release holds files only");
            }
            if (S_ISDIR(info.st_mode)) {
                tree->directories.insert(path);
                if (!walk(path))
                    return false;
            } else if (S_ISREG(info.st_mode)) {
                TreeFile file;
                file.source = full;
                file.size = uint64_t(info.st_size);
                file.executable = (info.st_mode & 0111) != 0;
                tree->files[path] = file;
            } else {
                return fail(path, "is neither a regular file nor a directory");
            }
        }
        return true;
    }
};

} // namespace

bool readFileTree(const std::string &root, FileTree *tree, std::string *error)
{
    tree->root = root;
    // Keeps one character at least, so "/" stays the root while "out//" becomes "out".
    while (tree->root.size() > 1 && tree->root.back() == '/')
        tree->root.pop_back();
    tree->files.clear();
    tree->directories.clear();
    struct stat info;
    if (stat(tree->root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = "'" + root + "' is not a directory";
        return false;
    }
    // The canonical root is worked out once and serves as the boundary for every link met in the
    // walk.
    Walker walker{tree, canonical(tree->root), error};
    return walker.walk(std::string());
}

bool hashTreeFile(TreeFile *file, std::string *error)
{
    QFile in(QFile::decodeName(file->source.c_str()));
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!in.open(QIODevice::ReadOnly) || !hash.addData(&in)) {
        *error = "cannot read '" + file->source + "': " + in.errorString().toStdString();
        return false;
    }
    file->digest = hash.result().toHex().toStdString();
    return true;
}

// For "out/new/12" with only "out" present, the probe goes from "out/new/12" to "out/new" to
// "out", and that one's canonical path is compared. A relative path with no slash left falls back
// to the current directory. A directory that cannot be resolved contains nothing, so the answer is
// false.
bool pathInside(const std::string &path, const std::string &directory)
{
    const std::string base = canonical(directory);
    if (base.empty())
        return false;
    // The nearest existing ancestor decides for a path not made yet.
    std::string probe = path;
    std::string resolved = canonical(probe);
    while (resolved.empty()) {
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            resolved = canonical(".");
            break;
        }
        probe = slash == 0 ? "/" : probe.substr(0, slash);
        resolved = canonical(probe);
    }
    return within(resolved, base);
}

} // namespace hrwtool
