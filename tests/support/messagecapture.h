#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Collects the Qt messages (qDebug, qWarning, ...) written while it lives, from any thread.
// One at a time: it installs itself as the message handler and restores the previous one.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    // The texts, in order.
    QStringList texts() const;
    // Each message as "<QtMsgType number> <text>".
    QStringList lines() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    QtMessageHandler m_Previous;
    mutable QMutex m_Mutex;
    QList<QPair<int, QString>> m_Messages;
};
