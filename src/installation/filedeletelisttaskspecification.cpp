#include "installation/filedeletelisttaskspecification.h"

#include "installation/filedeletetaskspecification.h"
#include "installation/installer.h"
#include "installation/insidedir.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes, Configuration *config,
                                                                 QObject *parent, qreal weight,
                                                                 Installer *installer)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Deletes(deletes)
    , m_Config(config)
    , m_Installer(installer)
{
    if (m_Installer)
        m_Installer->watch(this);
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    const QDir installDir(m_Config->m_InstallDir);
    const int n = m_Deletes->size();
    for (const DeleteEntry &entry : qAsConst(*m_Deletes)) {
        const QString path = QFileInfo(installDir, entry.path).filePath();
        if (!isInsideDir(installDir, path)) {
            qDebug() << "Not deleting" << path << "outside the installation directory";
            continue;
        }
        auto *task = new FileDeleteTaskSpecification(m_Installer != nullptr, path, entry.recursive, this, 1.0 / n,
                                                     m_Installer);
        task->setShownName(QDir::cleanPath(entry.path));
        addSubTask(task);
    }
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // execute() adds a new set of subtasks, so the old ones must go first.
    clearSubtasks();
    TaskSpecification::reset();
}
