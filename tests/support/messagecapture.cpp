/*
 * Routes Qt's process-wide message handler, a plain function without an object, through a static
 * pointer to the living capture, whose list the handler fills and the accessors copy under one
 * mutex.
 */
#include "messagecapture.h"

namespace {
MessageCapture *s_Current = nullptr;
} // namespace

MessageCapture::MessageCapture()
{
    // Set before the handler is installed, so the first message already finds its capture.
    s_Current = this;
    m_Previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_Previous);
    s_Current = nullptr;
}

void MessageCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (!s_Current)
        return;
    QMutexLocker lock(&s_Current->m_Mutex);
    s_Current->m_Messages.append(qMakePair(int(type), text));
}

QStringList MessageCapture::texts() const
{
    QMutexLocker lock(&m_Mutex);
    QStringList out;
    for (const auto &message : m_Messages)
        out << message.second;
    return out;
}

QStringList MessageCapture::lines() const
{
    QMutexLocker lock(&m_Mutex);
    QStringList out;
    // A qWarning("x") becomes "1 x".
    for (const auto &message : m_Messages)
        out << QString::number(message.first) + QLatin1Char(' ') + message.second;
    return out;
}

void MessageCapture::clear()
{
    QMutexLocker lock(&m_Mutex);
    m_Messages.clear();
}
