#include "installation/updateselfunziptaskspecification.h"

#include "installation/filereplacetaskspecification.h"
#include "settings/configuration.h"
#include "settings/updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaceList,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_ReplaceList(replaceList)
    , m_Config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->m_TempDir;
    for (const ReplaceEntry &record : qAsConst(*m_ReplaceList)) {
        // Only packed or patched files are produced; the others were copied when the lists were made.
        if (!record.hasInstalledName())
            continue;
        qDebug() << "Extracting updater file" << record.fileName << record.targetName() << record.hasPatch();
        const QString out = tempDir + QLatin1Char('/') + record.targetName();
        const QString outDir = QFileInfo(out).absolutePath();
        if (!QFileInfo::exists(outDir))
            QDir().mkpath(outDir);
        // Produced, then checked against its digest: the new updater runs only from verified files.
        addSubTask(new FileReplaceTaskSpecification(record, nullptr, m_Config, this, 1.0,
                                                    FileReplaceTaskSpecification::SessionDirectory));
    }
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Config->m_TempDir;
    QFile program(tempDir + QStringLiteral("/update"));
    const bool exists = program.exists();
    qDebug() << "chmod +x" << program.fileName() << exists;
    if (exists)
        program.setPermissions(FileReplaceTaskSpecification::executableMode());

    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(QStringLiteral("Failed to write temp update.ini. The updater does not seem to have the required "
                                  "write permissions."));
        // Without it the new updater would not find the session: it must not be started.
        reportFailed();
        return;
    }
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir tr(QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
    const QStringList names = tr.entryList(QStringList{QStringLiteral("update_*.qm")}, QDir::Files, QDir::NoSort);
    const QString dest = m_Config->m_TempDir + QStringLiteral("/translations");
    if (!QDir().exists(dest))
        QDir().mkdir(dest);
    for (const QString &name : names) {
        const QString from = tr.path() + QLatin1Char('/') + name;
        const QString to = dest + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << from << to;
        if (!QFile::exists(to))
            QFile::copy(from, to);
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
