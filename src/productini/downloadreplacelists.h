#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The update lists of one session, made from the product ini and the installation and
// consumed by the download, replace, delete and install-command tasks.

// One file to fetch from the file server into the session directory.
struct DownloadEntry
{
    QString section;  // file section of the product ini; also the server directory
    QString fileName; // name on the server and in the session directory (file or patch)
    QString digest;
    qint64 size = 0;
    QString target; // the installed path it becomes, the name the user knows; empty: fileName
};

// One installed file to produce from a download (as is, unpacked or patched).
struct ReplaceEntry
{
    QString section;
    QString fileName;      // the download's name; for a plain file also its installed path
    QString digest;        // digest of the installed result; empty for a plain file
    qint64 size = 0;       // size of the installed result; 0 for a plain file
    QString installedName; // installed path when it differs from fileName
    QString patchName;     // patch to apply to the installed file; empty for a whole download
    // What the release records of the file's mode. Unrecorded: a release that records none.
    enum Mode { Unrecorded, Plain, Executable };
    Mode mode = Unrecorded;

    bool hasInstalledName() const { return !installedName.isEmpty(); }
    bool hasPatch() const { return !patchName.isEmpty(); }
    // The installed path, relative to the installation directory.
    QString targetName() const { return hasInstalledName() ? installedName : fileName; }
};

// One installed path to remove after the file updates.
struct DeleteEntry
{
    QString path; // relative to the installation directory
    bool recursive = false;
};

// One pre- or post-install command.
struct InstallCommand
{
    QString command;
    QStringList args;
    bool required = true;
};

// A patch line of the product ini.
struct PatchEntry
{
    QString section;
    QString patchName; // the key: the patch's name on the server and in the session directory
    QString patchDigest;
    qint64 patchSize = 0;
    QString installedName; // the installed file it turns into the new version
    QString baseDigest;    // digest of the installed file it applies to
    qint64 baseSize = 0;
};

struct DownloadReplaceLists
{
    QList<DownloadEntry> downloads;
    // The bytes of listed downloads an earlier run of the session already fetched and checked
    // (not in downloads): done before the download starts.
    qint64 fetchedBytes = 0;
    QList<ReplaceEntry> replaces;
    // Updater stage: installed files already as the new version has them (digest: the
    // installed one). The new updater is put together with copies of them.
    QList<ReplaceEntry> current;
    QList<DeleteEntry> deletes;
    QList<InstallCommand> preInstall;
    QList<InstallCommand> postInstall;
};
