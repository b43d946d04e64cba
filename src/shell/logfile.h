#pragma once

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QTextStream>

// The per-run log file. Logging is on only while the marker "hrw_update_log" exists in
// the temporary directory when the instance is built; otherwise every message is dropped.
class LogFile
{
public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    void open();
    // Flushes and closes the file; later messages are dropped.
    void close();
    void write(QtMsgType type, const QString &message);

    static QString markerPath();
    static QString logDirectory();
    static QString logFileName(const QDateTime &start);

    QFile *m_File = nullptr;
    QTextStream m_Stream;

private:
    QMutex m_Mutex;
};

extern LogFile *s_LogFile;
extern bool s_LogEnabled;

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
