#pragma once

#include <QString>

// Directories in the shared temporary directory that the updater writes into or deletes:
// anybody may have created a name there first, so only a directory that is ours alone counts.

// A real directory (not a link to one), owned by this user and not writable by group or others.
bool isPrivateDirectory(const QString &path);
// Creates the directory with mode 0700; fails when the name exists already.
bool makePrivateDirectory(const QString &path);
