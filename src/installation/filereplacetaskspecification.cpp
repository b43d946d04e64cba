#include "installation/filereplacetaskspecification.h"

#include "acquisition/downloadfilelisttaskspecification.h"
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

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const productini::PlannedFile &file, Installer *installer,
                                                           Configuration *config, QObject *parent, qreal weight,
                                                           Destination destination,
                                                           QNetworkAccessManager *networkManager)
    : ComposedTaskSpecification(1, weight, parent)
    , m_File(file)
    , m_Installer(installer)
    , m_Config(config)
    , m_Destination(destination)
    , m_NetworkManager(networkManager)
{
}

void FileReplaceTaskSpecification::execute()
{
    // The details name the installed file once it is in; the log, what it is made from.
    qDebug() << "add/replace" << m_File.lineKey;
    m_Existed = QFileInfo::exists(destinationPath());
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    return m_File.targetPath;
}

qint64 FileReplaceTaskSpecification::workSize(const productini::PlannedFile &file)
{
    return qMax<qint64>(1, file.size > 0 ? file.size : file.source.size);
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QDir installDir(m_Config->m_InstallDir);
    const QDir tempDir(m_Config->m_TempDir);
    const productini::Source &source = m_File.source;
    const QString dst = destinationPath();
    const QString &target = m_File.target;
    const bool patch = source.production == Production::Patch;
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_File.section << " src:" << source.sessionPath
             << " dstFile:" << dst << " hasPatch:" << patch << " patchFile:" << (patch ? source.name : QString());

    const QDir &dstRoot = m_Destination == Installation ? installDir : tempDir;
    if (!isInsideDir(dstRoot, dst) || !isInsideDir(tempDir, source.sessionPath)
        || (patch && !isInsideDir(installDir, m_File.basePath))) {
        emit message(QStringLiteral("Could not replace '%1': the path leads outside its directory").arg(target));
        setRunning();
        reportFailed();
        return;
    }
    if (patch) {
        // The installed file stays in place until its replacement is checked: the patch
        // reads it there, also when producing into the session directory.
        qDebug() << "HAS PATCH" << source.name;
        if (m_Destination == SessionDirectory)
            emit message(QStringLiteral("Patching %1").arg(target));
    }
    addProduceTasks();
    startSubtasks();
}

void FileReplaceTaskSpecification::addProduceTasks()
{
    const productini::Source &source = m_File.source;
    const bool copy = source.production == Production::Copy;
    // A plain file is the download, checked as it arrived; what is made from a download is
    // checked against the listed result as it is written.
    m_Produced = copy ? std::make_shared<ProducedFile>(destinationPath())
                      : std::make_shared<ProducedFile>(destinationPath(), m_File.digest, m_File.size);
    const bool patch = source.production == Production::Patch;
    addSubTask(new ProduceFileTaskSpecification(source.production, patch ? m_File.basePath : source.sessionPath,
                                                patch ? source.sessionPath : QString(), m_Produced, m_Installer,
                                                this, copy ? 1.0 : 0.8));
    if (!copy)
        addSubTask(new ProducedFileCheckTaskSpecification(m_Produced, this, 0.2));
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
    const mode_t newFile = m_File.source.production == Production::Copy
                                   && ::stat(native(m_File.source.sessionPath).constData(), &download) == 0
                               ? download.st_mode & 0777
                               : ProducedFile::newFileMode();
    const mode_t mode = ProducedFile::modeFor(m_File.executable, m_File.modesRecorded, dst, newFile);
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
            emit message(QString::fromLatin1(m_File.source.production == Production::Patch ? "%1 patched"
                                             : m_Existed                                    ? "%1 replaced"
                                                                                            : "%1 added")
                             .arg(m_File.target));
    } else if (m_Produced) {
        // Whatever was written under the temporary name is no version's; the journal, if
        // any, records it as well.
        m_Produced->discard();
        if (fallBack())
            return;
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::fallBack()
{
    if (combinedState() != TASK_FAILED || cancelRequested() || m_Aborted || !m_NetworkManager
        || !m_File.canFallBack() || !isInsideDir(QDir(m_Config->m_TempDir), m_File.whole.sessionPath))
        return false;
    // What the patch wrote is gone (its journal line undoes nothing more); the same release's
    // whole file is fetched into the session and takes the patch's place.
    const QString text = DownloadFileTaskSpecification::fallbackMessage(m_File, m_Said.value(0, firstFailureReason()));
    qWarning().noquote() << text;
    emit message(text);
    TestHooks::event("fallback", m_File.whole.serverPath);
    m_File.fallBack();
    clearSubtasks();
    m_Said.clear();
    QDir().mkpath(QFileInfo(m_File.source.sessionPath).absolutePath());
    // Weightless: the step's progress is that of making the file.
    addSubTask(new DownloadFileTaskSpecification(&m_File, m_NetworkManager, m_Config, this, 0.0));
    addProduceTasks();
    startSubtasks();
    return true;
}

void FileReplaceTaskSpecification::connectSubTask(TaskSpecification *task)
{
    ComposedTaskSpecification::connectSubTask(task);
    connect(task, &TaskSpecification::message, this, [this](const QString &text) { m_Said << text; });
}

void FileReplaceTaskSpecification::abort(TaskSpecification *other)
{
    m_Aborted = true;
    ComposedTaskSpecification::abort(other);
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    m_Produced.reset();
    m_Said.clear();
    m_Aborted = false;
    TaskSpecification::reset();
}

QFileDevice::Permissions FileReplaceTaskSpecification::executableMode()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
           | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
}
