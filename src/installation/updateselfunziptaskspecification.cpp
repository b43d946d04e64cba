#include "installation/updateselfunziptaskspecification.h"

#include "installation/filereplacetaskspecification.h"
#include "installation/insidedir.h"
#include "installation/producefiletaskspecification.h"
#include "productini/filenames.h"
#include "settings/configuration.h"
#include "settings/updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Copies an installed file that is already current into the session directory and checks
// the copy against its digest.
class CurrentFileCopyFunc : public ASyncFunc
{
public:
    CurrentFileCopyFunc(const QString &from, const QString &to, const QString &digest)
        : m_From(from)
        , m_To(to)
        , m_Digest(digest)
    {
    }

    bool run() override
    {
        QString hex;
        // Hashed as it is written: the copy is checked without being read again.
        if (!copyFile(m_From, m_To, &hex)) {
            emit message(QStringLiteral("Could not copy '%1' to '%2'").arg(m_From, m_To));
            return false;
        }
        if (hex.compare(m_Digest, Qt::CaseInsensitive) != 0) {
            // The installed file changed since it was hashed: whatever the copy holds, no
            // updater starts with it.
            QFile::remove(m_To);
            emit message(QStringLiteral("Signature check failed for %1").arg(m_To));
            return false;
        }
        qDebug() << "Copied updater file" << m_From << "to" << m_To;
        return true;
    }

private:
    const QString m_From, m_To, m_Digest;
};

class CurrentFileCopyTaskSpecification : public ASyncTaskSpecification
{
public:
    CurrentFileCopyTaskSpecification(const QString &from, const QString &to, const QString &digest,
                                     QObject *parent, qreal weight)
        : ASyncTaskSpecification(parent, weight)
        , m_From(from)
        , m_To(to)
        , m_Digest(digest)
    {
    }

    // Each call builds a new function object with its own copies of the three strings, so it does
    // not depend on the list record they came from.
    ASyncFunc *createFunc() override { return new CurrentFileCopyFunc(m_From, m_To, m_Digest); }

private:
    const QString m_From, m_To, m_Digest;
};

} // namespace

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(const productini::UpdatePlan *plan,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight, QNetworkAccessManager *networkManager)
    : ComposedTaskSpecification(2, weight, parent)
    , m_Plan(plan)
    , m_Config(config)
    , m_NetworkManager(networkManager)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->m_TempDir;
    auto makeDirFor = [](const QString &path) {
        const QString dir = QFileInfo(path).absolutePath();
        if (!QFileInfo::exists(dir))
            QDir().mkpath(dir);
    };
    // Each file weighs what producing or copying it does, and together they make the step.
    const QDir installDir(m_Config->m_InstallDir);
    const QDir sessionDir(tempDir);
    qint64 total = 0;
    for (const productini::PlannedFile *file : m_Plan->toInstall()) {
        if (file->source.production != productini::Production::Copy)
            total += FileReplaceTaskSpecification::workSize(*file);
    }
    for (const productini::PlannedFile *file : m_Plan->current())
        total += FileReplaceTaskSpecification::workSize(*file);
    const auto weightOf = [total](qint64 size) { return total > 0 ? qreal(size) / qreal(total) : 1.0; };
    for (const productini::PlannedFile *file : m_Plan->toInstall()) {
        // Only packed or patched files are produced; the plain ones were downloaded to their
        // place in the session directory and checked there.
        if (file->source.production == productini::Production::Copy)
            continue;
        qDebug() << "Extracting updater file" << file->lineKey << file->target
                 << (file->source.production == productini::Production::Patch);
        makeDirFor(file->targetPath);
        addSubTask(new FileReplaceTaskSpecification(*file, nullptr, m_Config, this,
                                                    weightOf(FileReplaceTaskSpecification::workSize(*file)),
                                                    FileReplaceTaskSpecification::SessionDirectory, m_NetworkManager));
    }
    for (const productini::PlannedFile *file : m_Plan->current()) {
        const QString &from = file->basePath;
        const QString &to = file->targetPath;
        if (!isInsideDir(installDir, from) || !isInsideDir(sessionDir, to))
            continue;
        makeDirFor(to);
        addSubTask(new CurrentFileCopyTaskSpecification(from, to, file->digest, this,
                                                        weightOf(FileReplaceTaskSpecification::workSize(*file))));
    }
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Config->m_TempDir;
    QFile program(tempDir + QLatin1Char('/') + filenames::updater);
    const bool exists = program.exists();
    qDebug() << "chmod +x" << program.fileName() << exists;
    if (exists)
        program.setPermissions(FileReplaceTaskSpecification::executableMode());

    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        // Without it the new updater would not find the session: it must not be started.
        reportFailed(QStringLiteral("Failed to write temp update.ini. The updater does not seem to have the required "
                                    "write permissions."));
        return;
    }
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir tr(QCoreApplication::applicationDirPath() + QLatin1Char('/') + filenames::translations);
    const QStringList names =
        tr.entryList(QStringList{filenames::updaterTranslation + QStringLiteral("*.qm")}, QDir::Files, QDir::NoSort);
    const QString dest = m_Config->m_TempDir + QLatin1Char('/') + filenames::translations;
    if (!QDir().exists(dest))
        QDir().mkdir(dest);
    for (const QString &name : names) {
        const QString from = tr.path() + QLatin1Char('/') + name;
        const QString to = dest + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << from << to;
        if (!QFile::exists(to))
            copyFile(from, to);
    }
}

// Drops the subtasks, so that the next execute() builds them afresh from what the lists hold by
// then.
void UpdateSelfUnzipTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
