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

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(const productini::UpdatePlan *plan,
                                                                   Installer *installer, Configuration *config,
                                                                   QObject *parent, qreal weight,
                                                                   QNetworkAccessManager *networkManager)
    : ComposedTaskSpecification(2, weight, parent)
    , m_Plan(plan)
    , m_Installer(installer)
    , m_Config(config)
    , m_NetworkManager(networkManager)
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
    for (const productini::PlannedFile *file : m_Plan->toInstall()) {
        const QFileInfo target(file->targetPath);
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
    const QList<const productini::PlannedFile *> files = m_Plan->toInstall();
    if (files.isEmpty())
        return;
    // Each file weighs what producing it does: a large patched library is most of the step.
    QList<qint64> sizes;
    qint64 total = 0;
    for (const productini::PlannedFile *file : files) {
        sizes << FileReplaceTaskSpecification::workSize(*file);
        total += sizes.last();
    }
    const qreal share = hasDirTasks ? 0.9 : 1.0;
    for (int i = 0; i < files.size(); ++i)
        addSubTask(new FileReplaceTaskSpecification(*files.at(i), m_Installer, m_Config, this,
                                                    share * qreal(sizes.at(i)) / qreal(total),
                                                    FileReplaceTaskSpecification::Installation, m_NetworkManager));
}

void FileReplaceListTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
