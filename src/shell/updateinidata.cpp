/*
 * Keeps the record of an update session in the "current" group of an update.ini beside the running
 * executable. modify() writes the four values there and get() reads them back, accepting them only
 * if they are complete and the session directory passes the ownership check. modifyTempIni() goes
 * through get() first, so only an accepted record is copied into another directory.
 */
#include "shell/updateinidata.h"

#include "shell/configuration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kCurrent = QStringLiteral("current");
const QString kVersion = QStringLiteral("version");
const QString kDir = QStringLiteral("dir");
const QString kHrwDir = QStringLiteral("hrwdir");
const QString kType = QStringLiteral("type");

bool writeCurrent(const QString &path, int version, const QString &dir, const QString &hrwdir,
                  const QString &type, const char *what)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(kCurrent);
    settings.setValue(kVersion, version);
    settings.setValue(kDir, dir);
    settings.setValue(kHrwDir, hrwdir);
    settings.setValue(kType, type);
    settings.endGroup();
    // Writes the values to disk now, so that status() below reports a failed write; otherwise the
    // write could happen as late as the destructor, after the result was returned.
    settings.sync();
    qDebug() << what << int(settings.status());
    return settings.status() == QSettings::NoError;
}

// The second stage runs a program out of the session directory, so a recorded one is
// reused only while nobody else can have put files there.
bool isPrivateDirectory(const QString &path)
{
    struct stat st;
    // lstat() does not follow a symbolic link, so a link to a directory fails S_ISDIR below. Mode
    // 0755 owned by the effective user passes, 0775 is refused for its group write bit.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

    // An empty hrwdir is accepted. Output arguments are set only after both checks, so false
    // leaves them untouched; callers pass null for values they don't need.
    if (!versionOk || t.isEmpty() || d.isEmpty() || !QFile::exists(d))
        return false;
    if (!isPrivateDirectory(d)) {
        qDebug() << "get" << "session directory is not private, ignored" << d;
        return false;
    }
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
    if (!get(&version, &type, &dir, &hrwdir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    // Only the type changes in the copy. An executable started from tempDir finds it through
    // updateIniPath().
    return writeCurrent(path, version, dir, hrwdir, Configuration::defaultClientType(true),
                        "UpdateiniData::modifyTempIni write result");
}
