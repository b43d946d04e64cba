#include "settings/privatedirectory.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

bool isPrivateDirectory(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool makePrivateDirectory(const QString &path)
{
    // mkdir fails on a name that appeared meanwhile, where mkpath would accept it; the
    // chmod undoes a umask that takes away the owner's own bits.
    const QByteArray native = QFile::encodeName(path);
    return ::mkdir(native.constData(), 0700) == 0 && ::chmod(native.constData(), 0700) == 0;
}
