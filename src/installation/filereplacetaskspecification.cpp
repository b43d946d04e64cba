#include "installation/filereplacetaskspecification.h"

#include "installation/insidedir.h"
#include "installation/installer.h"
#include "installation/producedfile.h"
#include "productini/filenames.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <sys/stat.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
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
    // The details name the installed file once it is in; the log, what it is made from.
    qDebug() << "add/replace" << m_Record.fileName;
    m_Existed = QFileInfo::exists(destinationPath());
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    const QString root = m_Destination == Installation ? m_Config->m_InstallDir : m_Config->m_TempDir;
    return QFileInfo(QDir(root), m_Record.targetName()).filePath();
}

qint64 FileReplaceTaskSpecification::workSize(const ReplaceEntry &record, const QString &source)
{
    const qint64 size = record.size > 0 ? record.size : QFileInfo(source).size();
    return qMax<qint64>(1, size);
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

    // A plain file is the download, checked as it arrived; what is made from a download is
    // checked against the listed result as it is written.
    m_Produced = m_Record.hasInstalledName()
                     ? std::make_shared<ProducedFile>(dst.filePath(), m_Record.digest, m_Record.size)
                     : std::make_shared<ProducedFile>(dst.filePath());
    if (!m_Record.hasInstalledName()) {
        m_Production = Production::Copy;
        addSubTask(new ProduceFileTaskSpecification(Production::Copy, src.filePath(), QString(), m_Produced,
                                                    m_Installer, this, 1.0));
    } else {
        if (m_Record.hasPatch()) {
            // The installed file stays in place until its replacement is checked: the patch
            // reads it there, also when producing into the session directory.
            qDebug() << "HAS PATCH" << m_Record.patchName;
            if (m_Destination == SessionDirectory)
                emit message(QStringLiteral("Patching %1").arg(target));
            m_Production = Production::Patch;
            addSubTask(new ProduceFileTaskSpecification(Production::Patch, QFileInfo(installDir, target).filePath(),
                                                        tempDir.filePath(m_Record.patchName), m_Produced, m_Installer,
                                                        this, 0.8));
        } else {
            m_Production = filenames::isPacked(src.filePath()) ? Production::Unpack : Production::Gunzip;
            addSubTask(new ProduceFileTaskSpecification(m_Production, src.filePath(), QString(), m_Produced,
                                                        m_Installer, this, 0.8));
        }
        addSubTask(new ProducedFileCheckTaskSpecification(m_Produced, this, 0.2));
    }
    startSubtasks();
}

bool FileReplaceTaskSpecification::moveIn()
{
    const QString dst = destinationPath();
    auto fail = [&](const QString &what) {
        emit message(QStringLiteral("Could not replace '%1': %2").arg(dst, what));
        return false;
    };
    // Set before the file appears, so that it never stands there with other bits. A new file
    // copied from its download has the download's bits where the release records no mode.
    struct stat download;
    const mode_t newFile =
        m_Production == Production::Copy
                && ::stat(native(QDir(m_Config->m_TempDir).filePath(m_Record.fileName)).constData(), &download) == 0
            ? download.st_mode & 0777
            : ProducedFile::newFileMode();
    const mode_t mode = ProducedFile::modeFor(m_Record.mode, dst, newFile);
    if (!m_Produced->setMode(mode))
        return fail(m_Produced->error());

    if (m_Installer) {
        QString reason;
        if (!m_Installer->putInPlace(m_Produced->path(), dst, &reason))
            return fail(reason);
        qDebug() << "mode" << QString::number(int(mode), 8);
        return true;
    }
    if (!m_Produced->rename())
        return fail(m_Produced->error());
    qDebug() << "Installed" << dst << "mode" << QString::number(int(mode), 8);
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
        if (m_Destination == Installation)
            emit message(QString::fromLatin1(m_Record.hasInstalledName() && m_Record.hasPatch() ? "%1 patched" : m_Existed ? "%1 replaced" : "%1 added")
                             .arg(m_Record.targetName()));
    } else if (m_Produced) {
        // Whatever was written under the temporary name is no version's; the journal, if
        // any, records it as well.
        m_Produced->discard();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    m_Produced.reset();
    TaskSpecification::reset();
}

QFileDevice::Permissions FileReplaceTaskSpecification::executableMode()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
           | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
}
