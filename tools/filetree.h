#pragma once

// A directory tree as a release sees it: its regular files and directories by relative
// path ("/"-separated, no leading "./").

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace hrwtool {

struct TreeFile
{
    std::string source; // the path to read it from
    uint64_t size = 0;
    std::string digest; // SHA-512, lower-case hexadecimal; filled by hashTreeFile()
    bool executable = false; // any execute bit set
};

struct FileTree
{
    std::string root;
    std::map<std::string, TreeFile> files;
    std::set<std::string> directories;

    bool hasFile(const std::string &path) const { return files.count(path) != 0; }
    bool hasDirectory(const std::string &path) const { return directories.count(path) != 0; }
};

// Walks root. A symbolic link to a file inside root counts as that file's content (the
// release installs a copy); a link that leaves root, dangles or names a directory, and
// anything that is neither file nor directory, is refused with a message naming it.
bool readFileTree(const std::string &root, FileTree *tree, std::string *error);

// Fills file->digest.
bool hashTreeFile(TreeFile *file, std::string *error);

// True when path lies inside directory (or is it); both are made canonical first, so a
// path that does not exist yet is judged by its nearest existing parent.
bool pathInside(const std::string &path, const std::string &directory);

} // namespace hrwtool
