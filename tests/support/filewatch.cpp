/*
 * Reads the whole file on each timer tick and notes content that is neither accepted nor already
 * noted.
 */
#include "filewatch.h"

#include <QFile>

FileWatch::FileWatch(const QString &path, const QList<QByteArray> &accepted)
    : m_Path(path)
    , m_Accepted(accepted)
{
    connect(&m_Timer, &QTimer::timeout, this, &FileWatch::poll);
    m_Timer.start(2);
    // Looks once right away, before the event loop first runs the timer.
    poll();
}

void FileWatch::poll()
{
    // Counted before opening, so polls of a missing file count too.
    ++m_Polls;
    QFile file(m_Path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    if (m_Accepted.contains(content) || m_Seen.contains(content))
        return;
    m_Seen << content;
    m_Unexpected << QStringLiteral("%1 bytes, starting %2")
                        .arg(content.size())
                        .arg(QString::fromLatin1(content.left(16).toHex()));
}
