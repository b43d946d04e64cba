#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The product ini: the signed description of a release, read by the updater and written by
// `hrw-tool release`. Its sections are the file server's directories and three of the
// updater's own; every file line is "name=digest::size" or
// "name=packedDigest::packedSize::digest::size::installedName", a patch line
// "name_patch_=patchDigest::patchSize::baseDigest::baseSize::installedName". The names of the
// system's own files, the ini's among them, are in filenames.h.
namespace productini {

extern const QString fieldSeparator;     // "::"
extern const QString deleteSection;      // "delete": path=mode
extern const QString preInstallSection;  // "preinstall": program=os::os,args::args,optional
extern const QString postInstallSection; // "postinstall"
// "executable": path=1 for each installed file that is a program. One field, so that an
// updater that does not know the section passes over its lines.
extern const QString executableSection;
extern const QString installDirMarker;   // "__HRW_DIR__" in an argument: the installation
// The platform code of this updater's install commands (linux32).
constexpr int thisPlatform = 3;

// Platform code of an os name of an install command: win32 1, win64 2, linux32 3, linux64 4,
// mac 5 (any case); 0 for anything else.
int osCode(const QString &name);
// Whether a path from the product ini stays inside the directory it is taken relative to:
// not empty, not absolute, no ".." component, and not the directory itself.
bool isSafeRelativePath(const QString &path);

// A file line: a download, which is the installed file itself or, with an installed name,
// a packed file that unpacks to it.
struct FileLine
{
    QString section;
    QString name;
    QString digest;
    qint64 size = 0;
    QString installedDigest; // with an installed name only
    qint64 installedSize = 0;
    QString installedName;
};

// A patch line of a file section.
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

struct DeleteLine
{
    QString path;
    int mode = 0; // 0 to 9 or 12: delete (2: with what it holds); 10, 11, 13: keep
};

// The modes a "delete" line may have: 0 to 9 and 12 delete what the line names (2 a directory
// with what it holds), 10, 11 and 13 keep it. The release tool writes 1 and 2.
constexpr int lastDeleteMode = 13;
// The mode a "delete" line's value gives, written as decimal digits; -1 for any other text
// or a mode beyond lastDeleteMode.
int deleteMode(const QString &text);

struct CommandLine
{
    QString program; // in the session directory
    QStringList osNames;
    QStringList args; // as written, installDirMarker not yet replaced
    bool required = true;
};

struct ProductIni
{
    // In the ini's order: sections and keys sorted as QSettings lists them.
    QList<FileLine> files;
    QList<PatchEntry> patches; // of the file sections
    QList<DeleteLine> deletes;
    QList<CommandLine> preInstall;
    QList<CommandLine> postInstall;
    // Installed paths (cleaned) the executable section records; empty when the release
    // records no modes.
    QStringList executables;
    // Sections with a line that was passed over (unsafe path, wrong number of fields), once
    // per such line.
    QStringList invalidLines;
};

// Reads a product ini from its bytes. The release section is not a file section; it is read by
// readReleaseSection (releasesection.h). False, with `error` saying where and why, when the
// text cannot be read, holds no keys, or has a patch line that is unusable (a patch is
// chosen by what is installed: one left out could change which file an installation gets),
// or has a size or a delete mode that is not a plain decimal number in its range (a sign,
// spaces, hex, trailing text, beyond qint64; the refusal names its line), or has two lines
// for one path of the installation: two file lines that install it, or a file line and a
// delete line, or two delete lines (a delete line that keeps what it names counts for
// nothing). The refusal names the later line and the earlier one. An executable line whose
// path is unsafe, whose value is not "1", or that names no file a line installs is passed over.
bool parse(const QByteArray &bytes, ProductIni *ini, QString *error);

} // namespace productini
