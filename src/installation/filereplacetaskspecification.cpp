#include "installation/filereplacetaskspecification.h"

#include "acquisition/checksignaturetaskspecification.h"
#include "installation/filecopytaskspecification.h"
#include "installation/filepatchtaskspecification.h"
#include "installation/fileunpacktaskspecification.h"
#include "installation/insidedir.h"
#include "installation/installer.h"
#include "productini/filenames.h"
#include "settings/configuration.h"
#include "settings/globals.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool present(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &record, Installer *installer,
                                                           Configuration *config, QObject *parent, qreal weight,
                                                           Destination destination)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Record(record)
    , m_Installer(installer)
    , m_Config(config)
    , m_Destination(destination)
{
}

void FileReplaceTaskSpecification::execute()
{
    if (m_Destination == Installation)
        emit message(QStringLiteral("add/replace %1").arg(m_Record.fileName));
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    const QString root = m_Destination == Installation ? m_Config->m_InstallDir : m_Config->m_TempDir;
    return QFileInfo(QDir(root), m_Record.targetName()).filePath();
}

QString FileReplaceTaskSpecification::temporaryPath(const QString &path)
{
    return filenames::produced(path);
}

QString FileReplaceTaskSpecification::asidePath(const QString &path)
{
    return filenames::aside(path);
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QDir installDir(m_Config->m_InstallDir);
    const QDir tempDir(m_Config->m_TempDir);
    const QFileInfo src(tempDir, m_Record.fileName);
    const QFileInfo dst(destinationPath());
    const QString target = m_Record.targetName();
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Record.section << " src:" << src.filePath()
             << " dstFile:" << dst.filePath() << " hasPatch:" << m_Record.hasPatch()
             << " patchFile:" << m_Record.patchName;

    const QDir &dstRoot = m_Destination == Installation ? installDir : tempDir;
    if (!isInsideDir(dstRoot, dst.filePath()) || !isInsideDir(tempDir, src.filePath())
        || (m_Record.hasPatch() && !isInsideDir(tempDir, tempDir.filePath(m_Record.patchName)))) {
        emit message(QStringLiteral("Could not replace '%1': the path leads outside its directory").arg(target));
        setRunning();
        reportFailed();
        return;
    }

    const QString tmp = temporaryPath(dst.filePath());
    if (!m_Record.hasInstalledName()) {
        addSubTask(makeProduceTask(src.filePath(), QString(), QString(), tmp));
    } else {
        QString oldFile, patch;
        if (m_Record.hasPatch()) {
            // The installed file stays in place until its replacement is checked: the patch
            // reads it there, also when producing into the session directory.
            qDebug() << "HAS PATCH" << m_Record.patchName;
            oldFile = QFileInfo(installDir, target).filePath();
            patch = tempDir.filePath(m_Record.patchName);
            emit message(QStringLiteral("Patching %1").arg(target));
        }
        addSubTask(makeProduceTask(src.filePath(), oldFile, patch, tmp));
        addSubTask(new CheckSignatureTaskSpecification(tmp, m_Record.digest, this, 0.2));
    }
    startSubtasks();
}

TaskSpecification *FileReplaceTaskSpecification::makeProduceTask(const QString &srcFile, const QString &oldFile,
                                                                 const QString &patchFile, const QString &tmpFile)
{
    if (!m_Record.hasInstalledName())
        return new FileCopyTaskSpecification(m_Installer, srcFile, tmpFile, this, 1.0);
    if (!patchFile.isEmpty())
        return new FileTaskSpecification_patch(m_Installer, oldFile, patchFile, tmpFile, this, 0.8);
    if (filenames::isPacked(srcFile))
        return new FileUnpackTaskSpecification_lzma2(m_Installer, srcFile, tmpFile, this, 0.8);
    return new FileUnpackTaskSpecification_zip(m_Installer, srcFile, tmpFile, this, 0.8);
}

bool FileReplaceTaskSpecification::moveIn()
{
    const QString dst = destinationPath();
    const QString tmp = temporaryPath(dst);
    const bool replacing = present(dst);
    auto fail = [&](const QString &what) {
        emit message(QStringLiteral("Could not replace '%1': %2").arg(dst, what));
        return false;
    };

    // As if the file had been overwritten in place: a private file stays private, a script
    // stays executable; known programs and libraries become executable. Set before the file
    // appears, so that it never stands there with other bits.
    QFileDevice::Permissions mode = QFile::permissions(replacing ? dst : tmp);
    // A release that records modes says what a new file is, whatever the download's bits.
    if (m_Record.mode == ReplaceEntry::Plain && !replacing)
        mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup
               | QFile::ReadOther;
    if (m_Record.mode == ReplaceEntry::Executable || isExecutableName(dst))
        mode = executableMode();
    if (!QFile::setPermissions(tmp, mode))
        return fail(QStringLiteral("cannot set the permissions of %1").arg(tmp));

    if (m_Installer) {
        QString reason;
        if (!m_Installer->putInPlace(tmp, dst, &reason))
            return fail(reason);
        qDebug() << "mode" << QString::number(int(mode), 16);
        return true;
    }
    if (::rename(native(tmp).constData(), native(dst).constData()) != 0)
        return fail(errnoText());
    qDebug() << "Installed" << dst << "mode" << QString::number(int(mode), 16);
    TestHooks::event("installed", dst);
    return true;
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (combinedState() == TASK_FINISHED) {
        if (!moveIn()) {
            reportFailed();
            return;
        }
    } else {
        // Whatever was written under the temporary name is no version's; the journal, if
        // any, records it as well.
        const QString tmp = temporaryPath(destinationPath());
        if (present(tmp))
            QFile::remove(tmp);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}

QFileDevice::Permissions FileReplaceTaskSpecification::executableMode()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
           | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
}

bool FileReplaceTaskSpecification::isExecutableName(const QString &path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    return executableNames.contains(info.fileName()) || librarySuffixes.contains(info.completeSuffix());
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    if (isExecutableName(path)) {
        QFile::setPermissions(path, executableMode());
        qDebug() << "Set executable flag on" << path;
    }
}
