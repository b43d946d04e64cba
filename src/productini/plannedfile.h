#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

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

// The plan of one session, made once from the product ini and the installation: one value per
// file that every later step reads (the downloads, the installation step, the updater's
// self-update) and none works out again.
namespace productini {

// How the installed file is made from what is fetched.
enum class Production {
    Copy,   // the download is the file
    Unpack, // a packed file (filenames::packed)
    Gunzip, // a gzip file
    Patch,  // a patch of the installed file
};

// A file fetched from the file server into the session directory, and how it is made into
// the installed one.
struct Source
{
    QString name;        // the key of its line: its name below the section and in the session
    QString serverPath;  // below the version directory: section + "/" + name
    QString sessionPath; // in the session directory
    QString digest;
    qint64 size = 0;
    Production production = Production::Copy;
    // A patch: the digest and size of the installed file it applies to.
    QString baseDigest;
    qint64 baseSize = 0;

    bool isEmpty() const { return name.isEmpty(); }
};

struct PlannedFile
{
    enum Role {
        Install, // produced at targetPath from source
        Current, // updater stage: the installed file is already right; copied into the session
        Program, // an install command's program that is current: fetched into the session only
    };
    Role role = Install;
    QString section;
    QString lineKey;    // the key of the file line
    QString target;     // the installed path, relative to the installation
    QString targetPath; // where the result goes: in the installation, or (updater stage) the session
    QString basePath;   // the installed file: a patch's base, or what a current file is copied from
    // Of the result.
    QString digest;
    qint64 size = 0;
    // Installed with the executable mode: a program or library by its name, or listed in the
    // release's executable section.
    bool executable = false;
    // The release records modes: a new file it does not list is not executable.
    bool modesRecorded = false;

    Source source;
    // A patch's fallback: the whole file its line lists, fetched when the patch cannot serve
    // (missing on the server, damaged, or not applying to the installed file).
    Source whole;
    // Whether source must be fetched: false when the session already holds a copy that matches.
    bool fetch = true;

    bool canFallBack() const { return source.production == Production::Patch && !whole.isEmpty(); }
    // The patch cannot serve: the whole file takes its place, and the file has no other.
    void fallBack()
    {
        source = whole;
        whole = Source();
        fetch = true;
    }
};

struct UpdatePlan
{
    // In the ini's order. A vector, so that a step may keep a pointer to its file while the
    // session runs.
    std::vector<PlannedFile> files;
    QList<DeleteEntry> deletes;
    QList<InstallCommand> preInstall;
    QList<InstallCommand> postInstall;
    // The bytes of files to fetch that an earlier run of the session already fetched and
    // checked (fetch false): done before the download starts.
    qint64 fetchedBytes = 0;

    QList<PlannedFile *> toFetch();
    QList<const PlannedFile *> toInstall() const;
    QList<const PlannedFile *> current() const;
};

// A production's name in the log: "copy", "unpack", "gunzip", "patch".
QString productionName(Production production);

} // namespace productini
