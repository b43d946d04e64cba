#pragma once

#include <QString>

#include <functional>

class QSettings;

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
    // Lets `reader` read the update.ini at `path` as QSettings; a missing file reads as empty.
    // False, without calling it, when the file is not one to read.
    static bool read(const QString &path, const std::function<void(QSettings &)> &reader);
};
