#pragma once

#include <QString>

// Every name the system gives a file of its own: what the file server holds beside a
// release's files, and what the session directory and the installation hold beside them
// while an update runs. The updater and hrw-tool take them from here; a release may use none
// of them for a file of its own.
namespace filenames {

// The product ini of the client or of the updater, on the file server and in the session.
QString productIni(bool client);
// A file's packed form, on the file server and in the session directory.
QString packed(const QString &name);
bool isPacked(const QString &name);
// The signature beside a file (RSASSA-PSS with SHA-1), and the SHA-256 one only new updaters read.
QString signature(const QString &name);
QString signature256(const QString &name);
// Ends the key of a patch line.
extern const QString patchSuffix;
// The key of the patch to path from the installed file whose digest is baseDigest.
QString patch(const QString &path, const QString &baseDigest);
// A download while it is not whole.
QString partial(const QString &path);
// The installation step's journal, in the installation directory.
extern const QString journal;
// The update state file: in the installation, the configuration directory and the session.
extern const QString updateIni;
// What the updater keeps beside the installation's update.ini of the releases and version
// replies it has taken.
extern const QString state;
// In the temporary directory: the marker that switches the log on, and the directory of the
// log files.
extern const QString logMarker;
extern const QString logDirectory;
// In the temporary directory, for the client: an install command asked for a reboot, and the
// user restarts now (rebootNow) or later (rebootLater).
extern const QString rebootNow;
extern const QString rebootLater;
// A log file, in the log directory, named after the moment its run started.
QString logFile(const QString &stamp);
// The user's configuration directory, below the home directory, when none is given.
extern const QString configDirectory;
// The script that starts the client, in the installation.
extern const QString clientRunScript;
// The directory of the translations beside the program, and the names of the updater's and
// Qt's in it before the locale ("update_de").
extern const QString translations;
extern const QString updaterTranslation;
extern const QString qtTranslation;
// A session directory is this and a number, in the temporary directory.
extern const QString sessionPrefix;
// The release's install programs lie below this directory of its section.
extern const QString installPrograms;
// The updater's own program.
extern const QString updater;
// Whether an installed file is a program or a shared library by its name (the client's
// programs, the updater, a ".so" name): such a file is installed executable.
bool isProgramName(const QString &path);
// What the updater puts beside a file: its replacement while it is made and checked, and the
// installed file while its replacement is not committed.
extern const QString newPrefix;
extern const QString oldPrefix;
// path with prefix in front of its last component ("plugins/libx.so" -> "plugins/_old_libx.so").
QString beside(const QString &path, const QString &prefix);
QString produced(const QString &path);
QString aside(const QString &path);
// Where the copy that keeps an installed file aside is written before it takes that name
// (where the file system makes no second name).
QString asideCopy(const QString &aside);

} // namespace filenames
