#pragma once

#include <QByteArray>
#include <QString>

// Files the updater writes where a name may have been put first by someone else, or by a
// link to a file that is not the updater's: update.ini, the notice files in the shared
// temporary directory. They are opened without following a link, and written, truncated or
// replaced only when they are regular files with one link, owned by this user; a link planted
// under the name never makes the updater write to what it points at.
namespace OwnFile {

enum State {
    Missing, // nothing under the name
    Own,     // a regular file with one link, owned by this user
    Foreign  // anything else: a link, a directory, a file with two names or of someone else
};

// What is under `path`, looked at without following a link.
State state(const QString &path);
// Reads an own file of at most `maxSize` bytes. False for anything else, a missing file
// included (`*state` tells which).
bool read(const QString &path, QByteArray *bytes, State *state, qint64 maxSize = 1 << 20);
// Puts `bytes` under `path` whole: written to a new file beside it, synced, then renamed over
// it, so that a power cut leaves the old text or the new. Only where nothing or an own file
// is; false, leaving what is there, otherwise.
bool replace(const QString &path, const QByteArray &bytes);
// Creates `path` empty, or empties it when it is an own file; false for anything else.
bool createEmpty(const QString &path);

} // namespace OwnFile
