#pragma once

#include "productini/downloadreplacelists.h"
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
// in the ini's order: per file line, a patch that applies to the installed file, or nothing
// when it is current, or the whole download; deletes that spare what the release installs;
// the install commands of this platform, installDirMarker replaced by `installDir`. Every
// download is listed, also those the session may already hold (see missingDownloads).
// `clientStage` false: the updater stage, which also lists the current files.
DownloadReplaceLists plan(const ProductIni &ini, const InstalledTree &installed, bool clientStage,
                          const QString &installDir);

// The downloads whose session copy does not match, given the digests of the copies there
// are (by file name; a name without one has no copy).
QList<DownloadEntry> missingDownloads(const QList<DownloadEntry> &downloads,
                                      const QHash<QString, QString> &sessionDigests);

// The comparison of the signature check: equal hex digests, neither empty.
bool digestMatches(const QString &actual, const QString &expected);

} // namespace productini
