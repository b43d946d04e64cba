#include "installation/filereplacelisttaskspecification.h"

#include "installation/dircreatetaskspecification.h"
#include "installation/filereplacetaskspecification.h"
#include "installation/insidedir.h"
#include "installation/installer.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaceList,
                                                                   Installer *installer, Configuration *config,
                                                                   QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_ReplaceList(replaceList)
    , m_Installer(installer)
    , m_Config(config)
{
    m_Installer->watch(this);
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    setRunning();
    QStringList said;
    QString reason;
    const bool begun = m_Installer->begin(m_Config->m_InstallDir, &said, &reason);
    for (const QString &line : qAsConst(said))
        emit message(line);
    if (!begun) {
        emit message(reason);
        reportFailed();
        return;
    }
    const int n = makeDirTasks();
    makeReplaceTasks(n > 0);
    startSubtasks();
}

int FileReplaceListTaskSpecification::makeDirTasks()
{
    const QDir installDir(m_Config->m_InstallDir);
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &record : qAsConst(*m_ReplaceList)) {
        const QFileInfo target(installDir, record.targetName());
        const QString dir = target.path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        // A target outside the installation fails its own replacement; no directory for it.
        if (!target.dir().exists() && isInsideDir(installDir, dir))
            missing << dir;
    }
    // A parent sorts before its children.
    missing.sort(Qt::CaseSensitive);
    for (const QString &dir : qAsConst(missing))
        addSubTask(new DirCreateTaskSpecification(dir, m_Installer, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceTasks(bool hasDirTasks)
{
    const int r = m_ReplaceList->size();
    if (r == 0)
        return;
    // Each file weighs what producing it does: a large patched library is most of the step.
    const QDir tempDir(m_Config->m_TempDir);
    QList<qint64> sizes;
    qint64 total = 0;
    for (const ReplaceEntry &record : qAsConst(*m_ReplaceList)) {
        sizes << FileReplaceTaskSpecification::workSize(record, tempDir.filePath(record.fileName));
        total += sizes.last();
    }
    const qreal share = hasDirTasks ? 0.9 : 1.0;
    for (int i = 0; i < r; ++i)
        addSubTask(new FileReplaceTaskSpecification(m_ReplaceList->at(i), m_Installer, m_Config, this,
                                                    share * qreal(sizes.at(i)) / qreal(total)));
}

void FileReplaceListTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
