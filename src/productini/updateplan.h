#pragma once

#include "productini/plannedfile.h"
#include "productini/productini.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace productini {

// What planning knows of the installation, by path relative to it. The list task answers
// from the file system and from the digests it computed; tests answer from a table.
class InstalledTree
{
public:
    virtual ~InstalledTree() = default;
    virtual bool exists(const QString &path) const = 0;
    // A directory itself, not a link to one.
    virtual bool isDirectory(const QString &path) const = 0;
    // The names a directory holds, sorted.
    virtual QStringList entries(const QString &dir) const = 0;
    // The installed file's SHA-512 in hex; empty when it was not or could not be read.
    virtual QString digest(const QString &path) const = 0;
};

// The installed files whose digests the plan compares: the existing targets of the file
// lines, each once, in the ini's order.
QStringList filesToHash(const ProductIni &ini, const InstalledTree &installed);

// What one session must do to turn the installation into the release the ini describes,
// in the ini's order: per file line, a patch that applies to the installed file (with the
// whole file as its fallback), or nothing when it is current, or the whole download; deletes
// that spare what the release installs; the install commands of this platform,
// installDirMarker replaced by `installDir`. Every file is planned to be fetched, also those
// the session may already hold (see markFetched). `clientStage` false: the updater stage,
// which produces into `sessionDir` and also lists the current files.
UpdatePlan plan(const ProductIni &ini, const InstalledTree &installed, bool clientStage, const QString &installDir,
                const QString &sessionDir);

// The session paths whose copies markFetched compares, each once, in the plan's order: what
// is to be fetched and a patch's fallback.
QStringList sessionCopies(const UpdatePlan &plan);

// Given the digests of the copies the session holds (by session path; a path without one
// has no copy), marks what need not be fetched again. A patch whose whole file the session
// already holds (an earlier run fell back to it) takes the whole file.
void markFetched(UpdatePlan *plan, const QHash<QString, QString> &sessionDigests);

// The comparison of the signature check: equal hex digests, neither empty.
bool digestMatches(const QString &actual, const QString &expected);

} // namespace productini
