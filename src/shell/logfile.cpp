#include "shell/logfile.h"

#include "productini/filenames.h"
#include "settings/globals.h"
#include "settings/privatedirectory.h"

#include <QDateTime>
#include <QDir>

#include <cstdlib>

#include <fcntl.h>

LogFile *s_LogFile = nullptr;
bool s_LogEnabled = false;

LogFile::LogFile()
{
    s_LogEnabled = QFile::exists(markerPath());
}

// The program's own instance lives for the whole process; this serves other owners.
LogFile::~LogFile()
{
    close();
    delete m_File;
}

QString LogFile::markerPath()
{
    return QDir::tempPath() + QLatin1Char('/') + filenames::logMarker;
}

QString LogFile::logDirectory()
{
    return QDir::toNativeSeparators(QDir::tempPath() + QDir::separator() + filenames::logDirectory
                                    + QDir::separator());
}

QString LogFile::logFileName(const QDateTime &start)
{
    QString stamp = start.toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
    return filenames::logFile(stamp);
}

void LogFile::open()
{
    if (!s_LogEnabled)
        return;
    QMutexLocker lock(&m_Mutex);
    const QString name = logFileName(QDateTime::currentDateTime());
    const QString directory = logDirectory();
    delete m_File;
    m_File = new QFile;
    // Anyone can create the marker and names in a shared temporary directory: write only
    // into a directory that is ours alone, and never through a link under the file's name.
    // Without the trailing separator, lstat looks at a link instead of through it.
    const QString bare = QDir::cleanPath(directory);
    if (!isPrivateDirectory(bare) && !makePrivateDirectory(bare))
        return;
    const int fd = ::open(QFile::encodeName(directory + name).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file that cannot be opened leaves logging silently off.
    if (fd < 0)
        return;
    m_File->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle);
    m_Stream.setDevice(m_File);
}

void LogFile::close()
{
    QMutexLocker lock(&m_Mutex);
    if (!m_File)
        return;
    m_Stream.flush();
    m_Stream.setDevice(nullptr);
    m_File->close();
}

void LogFile::write(QtMsgType type, const QString &message)
{
    const char *separator = nullptr;
    switch (type) {
    case QtDebugMsg: separator = "\t|\tDebug\t|\t"; break;
    case QtWarningMsg: separator = "\t|\tWarning\t|\t"; break;
    case QtCriticalMsg: separator = "\t|\tCritical\t|\t"; break;
    case QtInfoMsg: separator = "\t|\tInfo\t|\t"; break;
    case QtFatalMsg: separator = "\t|\tFatal\t|\t"; break;
    }

    const QString text = QString::fromLocal8Bit(message.toLocal8Bit() + '\n');
    const QString stamp = QDateTime::currentDateTime().toString(logTimestampFormat);

    // One whole line at a time: pool threads log too.
    QMutexLocker lock(&m_Mutex);
    if (!m_File || !m_File->isOpen() || m_Stream.device() == nullptr)
        return;
    if (separator)
        m_Stream << stamp << separator << text;
    m_Stream.flush();
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (!s_LogEnabled || !s_LogFile)
        return;
    s_LogFile->write(type, message);
    if (type == QtFatalMsg)
        std::abort();
}
