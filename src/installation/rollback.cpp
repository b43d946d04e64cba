#include "installation/rollback.h"

#include "delta/common/outputfile.h"
#include "productini/filenames.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// lstat: a symbolic link counts as present, whatever it points to.
bool present(const QString &path, struct stat *st = nullptr)
{
    struct stat local;
    return ::lstat(native(path).constData(), st ? st : &local) == 0;
}

bool isDirectory(const QString &path)
{
    struct stat st;
    return present(path, &st) && S_ISDIR(st.st_mode);
}

// Two names of one file: an installed file and the hard link that keeps it aside.
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    return present(a, &sa) && present(b, &sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int removeEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

// Removes a file, a link or a whole directory; never follows a link.
bool removeTree(const QString &path)
{
    if (!present(path))
        return true;
    if (!isDirectory(path))
        return ::unlink(native(path).constData()) == 0;
    return ::nftw(native(path).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// The file a writer killed half-way leaves beside the file it was writing (delta/outputfile.h).
bool removeUnfinished(const QString &path)
{
    const QFileInfo info(path);
    const QDir dir(info.absolutePath());
    bool ok = true;
    const QStringList near =
        dir.entryList({info.fileName() + QStringLiteral(".tmp*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : near) {
        const QString candidate = dir.filePath(name);
        if (!delta::IsTemporaryFor(native(info.absoluteFilePath()).toStdString(), native(candidate).toStdString()))
            continue;
        const bool removed = ::unlink(native(candidate).constData()) == 0;
        qDebug() << "Remove unfinished" << candidate << removed;
        ok = removed && ok;
    }
    return ok;
}

// 0 when path is not there.
quint64 inodeOf(const QString &path)
{
    struct stat st;
    return present(path, &st) ? quint64(st.st_ino) : 0;
}

// What a copy killed half-way leaves beside the name kept aside.
bool removeCopying(const QString &aside)
{
    const QString copying = RollbackData::copyingPath(aside);
    return !present(copying) || ::unlink(native(copying).constData()) == 0;
}

bool moveBack(const QString &aside, const QString &path)
{
    const bool ok = ::rename(native(aside).constData(), native(path).constData()) == 0;
    qDebug() << "Put back" << path << "from" << aside << ok;
    return ok;
}

} // namespace

RollbackData::RollbackData(int op, const QString &from, const QString &to)
    : m_Path(to)
    , m_OldPath(from)
    , m_Op(op)
{
    Q_ASSERT(op==FILE_RENAME || op==FILE_DELETE);
}

RollbackData::RollbackData(int op, const QString &path)
    : m_Path(path)
    , m_Op(op)
{
    Q_ASSERT(op==FILE_CREATE || op==DIR_CREATE);
}

RollbackData::RollbackData(const QString &installed, const QString &replacement, quint64 replacementInode,
                           const QString &aside)
    : m_Path(aside)
    , m_OldPath(installed)
    , m_NewPath(replacement)
    , m_Inode(replacementInode)
    , m_Op(FILE_EXCHANGE)
{
}

QString RollbackData::copyingPath(const QString &aside)
{
    return filenames::asideCopy(aside);
}

bool RollbackData::rollback(QStringList *warnings) const
{
    bool ok = true;
    QString warning;
    switch (m_Op) {
    case DIR_CREATE:
        // rmdir only removes an empty directory: whatever was put there meanwhile stays.
        if (isDirectory(m_Path)) {
            ok = ::rmdir(native(m_Path).constData()) == 0;
            warning = QStringLiteral("warning: rollback create dir %1 failed").arg(m_Path);
        }
        break;
    case FILE_CREATE:
        ok = removeUnfinished(m_Path);
        if (present(m_Path))
            ok = !isDirectory(m_Path) && ::unlink(native(m_Path).constData()) == 0 && ok;
        warning = QStringLiteral("warning: rollback create file %1 failed").arg(m_Path);
        break;
    case FILE_RENAME:
        ok = removeCopying(m_Path);
        // Without the name kept aside, the installed file never left its path, or is back.
        if (present(m_Path)) {
            // Kept as a second name of the installed file: its replacement never came in.
            ok = (sameFile(m_Path, m_OldPath) ? ::unlink(native(m_Path).constData()) == 0 : moveBack(m_Path, m_OldPath))
                 && ok;
        }
        warning = QStringLiteral("warning: rollback rename %1 to %2 failed").arg(m_OldPath, m_Path);
        break;
    case FILE_EXCHANGE:
        // The name kept aside is only ever given to the installed file once it has left its path.
        if (present(m_Path)) {
            ok = moveBack(m_Path, m_OldPath);
        } else if (inodeOf(m_OldPath) == m_Inode) {
            // Exchanged, not yet renamed aside: the installed file holds the replacement's name.
            ok = inodeOf(m_NewPath) != 0 && moveBack(m_NewPath, m_OldPath);
        }
        // Otherwise the exchange never happened: the installed file is where it was.
        warning = QStringLiteral("warning: rollback rename %1 to %2 failed").arg(m_OldPath, m_Path);
        break;
    case FILE_DELETE:
        if (present(m_Path)) {
            ok = moveBack(m_Path, m_OldPath);
            warning = QStringLiteral("warning: rollback delete %1 failed").arg(m_OldPath);
        }
        break;
    default:
        qFatal("Should not reach here");
    }
    if (!ok && warnings)
        *warnings << warning;
    return ok;
}

bool RollbackData::complete(QStringList *warnings) const
{
    bool ok = true;
    switch (m_Op) {
    case FILE_RENAME:
    case FILE_EXCHANGE:
        ok = removeCopying(m_Path);
        if (m_Op == FILE_EXCHANGE && !present(m_Path) && inodeOf(m_OldPath) == m_Inode) {
            // The former file still under the replacement's name.
            const quint64 former = inodeOf(m_NewPath);
            if (former != 0 && former != m_Inode)
                ok = ::unlink(native(m_NewPath).constData()) == 0 && ok;
        }
        if (!present(m_Path))
            break;
        // A replacement missing after the commit cannot be: keep the former file rather than none.
        ok = (present(m_OldPath) ? ::unlink(native(m_Path).constData()) == 0 : moveBack(m_Path, m_OldPath)) && ok;
        break;
    case FILE_DELETE:
        ok = removeTree(m_Path);
        break;
    case FILE_CREATE:
        ok = removeUnfinished(m_Path);
        break;
    default:
        break;
    }
    qDebug() << "Completed" << m_Op << m_OldPath << m_Path << ok;
    if (!ok && warnings)
        *warnings << QStringLiteral("warning: could not remove %1").arg(m_Path);
    return ok;
}
