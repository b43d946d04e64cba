#include "installation/rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(int op, const QString &from, const QString &to)
    : m_Path(to)
    , m_OldPath(from)
    , m_Op(op)
{
    Q_ASSERT(op==FILE_RENAME);
}

RollbackData::RollbackData(int op, const QString &path)
    : m_Path(path)
    , m_Op(op)
{
    Q_ASSERT(op!=FILE_RENAME);
}

bool RollbackData::rollback(QObject *messageTarget) const
{
    switch (m_Op) {
    case DIR_CREATE: {
        // rmdir only removes an empty directory: whatever was put there meanwhile stays.
        const bool ok = QFileInfo(m_Path).dir().rmdir(QDir(m_Path).dirName());
        if (!ok)
            message(messageTarget, QStringLiteral("warning: rollback create dir %1 failed").arg(m_Path));
        return ok;
    }
    case FILE_CREATE: {
        const bool ok = QFile::remove(m_Path);
        if (!ok)
            message(messageTarget, QStringLiteral("warning: rollback create file %1 failed").arg(m_Path));
        return ok;
    }
    case FILE_RENAME: {
        const bool ok = QFile::rename(m_Path, m_OldPath);
        if (!ok)
            message(messageTarget, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(m_OldPath, m_Path));
        return ok;
    }
    default:
        qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject *target, QString text)
{
    if (!target)
        return;
    // Looked up first so that a target without the signal costs one debug line, not a Qt warning.
    if (target->metaObject()->indexOfMethod("message(QString)") < 0
        || !QMetaObject::invokeMethod(target, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool rollbackAll(RollbackDataList &list, QObject *messageTarget)
{
    bool result = true;
    while (!list.isEmpty()) {
        const RollbackData entry = list.takeLast();
        const bool ok = entry.rollback(messageTarget);
        result = result && ok;
    }
    return result;
}
