/*
 * Stores the session in progress as four values in the "current" group of an INI file: version,
 * session directory, installation directory and client type. modify() writes the record beside the
 * running program, get() reads it back and refuses one whose directory fails the ownership checks,
 * and modifyTempIni() copies it into the session directory for the next stage. removeCurrent()
 * ends the session. No state is kept in memory; every call opens the file anew.
 */
#include "settings/updateinidata.h"

#include "settings/configuration.h"
#include "settings/privatedirectory.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace {
const QString kCurrent = QStringLiteral("current");
const QString kVersion = QStringLiteral("version");
const QString kDir = QStringLiteral("dir");
const QString kHrwDir = QStringLiteral("hrwdir");
const QString kType = QStringLiteral("type");

bool writeCurrent(const QString &path, int version, const QString &dir, const QString &hrwdir,
                  const QString &type, const char *what)
{
    // Opens the existing file if there is one and replaces just these four keys, so other groups
    // in it survive.
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(kCurrent);
    settings.setValue(kVersion, version);
    settings.setValue(kDir, dir);
    settings.setValue(kHrwDir, hrwdir);
    settings.setValue(kType, type);
    settings.endGroup();
    // QSettings delays its writes; without sync() the status below would not yet tell whether the
    // file could be written.
    settings.sync();
    qDebug() << what << int(settings.status());
    return settings.status() == QSettings::NoError;
}

// A recorded directory is continued by the second stage, which runs a program out of it,
// and removed with all its contents by a later clean-up; update.ini is no authority on
// what may be removed, so only a directory as createTempDir makes it counts: directly in
// the temporary directory, named "harrowdin_temp_" and a number, and ours alone.
bool isSessionDirectory(const QString &path)
{
    static const QRegularExpression sessionName(QStringLiteral("^harrowdin_temp_[0-9]+$"));
    const QFileInfo info(path);
    // The cleanPath comparison refuses detours and trailing slashes. With /tmp as temporary
    // directory, "/tmp/harrowdin_temp_42" can pass, but "/tmp/harrowdin_temp_42/" and
    // "/tmp/x/../harrowdin_temp_42" cannot.
    return QDir::cleanPath(path) == path && info.isAbsolute() && info.path() == QDir::tempPath()
           && sessionName.match(info.fileName()).hasMatch() && isPrivateDirectory(path);
}
} // namespace

QString UpdateIniData::updateIniPath()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *hrwdir)
{
    const QString path = updateIniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(kCurrent);
    bool versionOk = false;
    const int v = settings.value(kVersion).toInt(&versionOk);
    const QString d = settings.value(kDir, QString()).toString();
    const QString h = settings.value(kHrwDir, QString()).toString();
    const QString t = settings.value(kType, QString()).toString();
    settings.endGroup();
    qDebug() << "get" << path << v << d << h << t;

    // A missing or non-numeric version leaves versionOk false. hrwdir is not tested here, so a
    // caller can receive it empty. On every false return the output arguments keep their old
    // values.
    if (!versionOk || t.isEmpty() || d.isEmpty() || !QFile::exists(d))
        return false;
    if (!isSessionDirectory(d)) {
        qDebug() << "get" << "not a session directory of ours, ignored" << d;
        return false;
    }
    // Callers pass null for a value they do not need.
    if (version)
        *version = v;
    if (type)
        *type = t;
    if (dir)
        *dir = d;
    if (hrwdir)
        *hrwdir = h;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &hrwdir, const QString &type)
{
    const QString path = updateIniPath();
    qDebug() << "modify" << path << version << dir << hrwdir << type;
    return writeCurrent(path, version, dir, hrwdir, type, "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString &tempDir)
{
    const QString path = tempDir + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString type, dir, hrwdir;
    // Reads the record beside the running program, so modify() must have stored a valid one first;
    // otherwise nothing is written to the session directory.
    if (!get(&version, &type, &dir, &hrwdir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    // Version and directories are copied unchanged; the type is replaced by the client stage's
    // default.
    return writeCurrent(path, version, dir, hrwdir, Configuration::defaultClientType(true),
                        "UpdateiniData::modifyTempIni write result");
}

bool UpdateIniData::removeCurrent()
{
    return removeCurrent(updateIniPath());
}

bool UpdateIniData::removeCurrent(const QString &path)
{
    // No file means no recorded session, which counts as success.
    if (!QFileInfo::exists(path))
        return true;
    // Set inside a block so that the QSettings object is destroyed before the file it manages is
    // deleted.
    bool empty;
    {
        QSettings settings(path, QSettings::IniFormat);
        // Given a group name, remove() drops every key inside that group.
        settings.remove(kCurrent);
        settings.sync();
        qDebug() << "removeCurrent" << path << int(settings.status());
        if (settings.status() != QSettings::NoError)
            return false;
        empty = settings.allKeys().isEmpty();
    }
    // With another group's key left, the file stays and the result is true; with none left, the
    // result is that of the deletion.
    return !empty || QFile::remove(path);
}
