#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QSettings;

// What the updater reads from an update.ini. A number is taken only as decimal digits within
// int; any other text (a sign, hex, trailing text, a list, an empty value) is no value, and
// `problems` says which and why: a malformed version is no session, a malformed alpha
// revision asks the version server, malformed streams are the default.
struct UpdateIni
{
    // "current": the session in progress; a record only with a version.
    bool hasVersion = false;
    int version = 0;
    QString dir;
    QString hrwdir;
    QString type;
    // "Channel": the client's or the user's choice.
    QString alpha;
    bool beta = false;       // "beta", or "Beta" when that is not true
    int alphaRevno = 0;      // 0: none
    // "update"
    QString proxy;
    int streams = 6;         // 0 or less in the file is the default too
    QStringList problems;    // one line per value not taken
};

// Reader and writer of the "current" group of update.ini: the session in progress. The file is
// read and written only when it is a regular file with one link, owned by this user; a link
// planted under its name is neither followed nor replaced (see OwnFile).
class UpdateIniData
{
public:
    static QString updateIniPath();
    static bool get(int *version, QString *type, QString *dir, QString *hrwdir);
    static bool modify(int version, const QString &dir, const QString &hrwdir, const QString &type);
    static bool modifyTempIni(const QString &tempDir);
    // Ends the recorded session: the client and the user keep their own groups in the same
    // file ("Channel", "update"), so the file goes only when nothing else is left in it.
    static bool removeCurrent();
    // The same on the update.ini at iniPath (the installation's, seen from the session).
    static bool removeCurrent(const QString &iniPath);
    // Reads an update.ini's text, as QSettings reads it.
    static UpdateIni parse(const QByteArray &bytes);
    // Reads the update.ini at `path` (a missing file reads as empty) and logs its problems.
    // False, leaving `ini` empty, when the file is not one to read (see OwnFile); with
    // ownFileOnly false, a file of the client's is read as it is (the configuration
    // directory's).
    static bool load(const QString &path, UpdateIni *ini, bool ownFileOnly = true);
    // Lets `reader` read the update.ini at `path` as QSettings; a missing file reads as empty.
    // False, without calling it, when the file is not one to read.
    static bool read(const QString &path, const std::function<void(QSettings &)> &reader);
};
