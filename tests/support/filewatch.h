#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// Looks at one file every couple of milliseconds while the event loop runs, and records each
// state it saw that it was not told to accept: a test of what another program could find at
// that path at any moment, not only at the end.
class FileWatch : public QObject
{
public:
    // accepted: the contents the file may have; a missing file is always accepted.
    FileWatch(const QString &path, const QList<QByteArray> &accepted);

    // One line per distinct unaccepted content seen ("N bytes, starting ..."), in order.
    QStringList unexpected() const { return m_Unexpected; }
    int polls() const { return m_Polls; }

private:
    void poll();

    QString m_Path;
    QList<QByteArray> m_Accepted;
    QList<QByteArray> m_Seen;
    QStringList m_Unexpected;
    int m_Polls = 0;
    QTimer m_Timer;
};
