/*
 * Moves the process's environment onto a temporary directory tree and back, and offers file
 * helpers for tests. The constructor saves the old variables before overwriting them; the
 * destructor puts them back before the tree is removed. writeRecorder and recorded are a pair: the
 * script one writes produces the file the other splits into lines.
 */
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// qgetenv gives an empty array for an unset variable and for an empty one, so the flag decides
// which comes back.
void restore(const char *name, bool had, const QByteArray &value)
{
    if (had)
        qputenv(name, value);
    else
        qunsetenv(name);
}
} // namespace

// Members initialise in the header's order, so tempPath() still sees the old TMPDIR.
TestEnv::TestEnv()
    : m_Root(QDir::tempPath() + QStringLiteral("/hrwtest-XXXXXX"))
    , m_OldTmp(qgetenv("TMPDIR"))
    , m_OldHome(qgetenv("HOME"))
    , m_OldConfig(qgetenv("HRW_CONFIG_DIR"))
    , m_HadTmp(qEnvironmentVariableIsSet("TMPDIR"))
    , m_HadHome(qEnvironmentVariableIsSet("HOME"))
    , m_HadConfig(qEnvironmentVariableIsSet("HRW_CONFIG_DIR"))
{
    QDir().mkpath(tempDir());
    QDir().mkpath(homeDir());
    QDir().mkpath(configDir());
    qputenv("TMPDIR", tempDir().toLocal8Bit());
    qputenv("HOME", homeDir().toLocal8Bit());
    qputenv("HRW_CONFIG_DIR", configDir().toLocal8Bit());
}

TestEnv::~TestEnv()
{
    restore("TMPDIR", m_HadTmp, m_OldTmp);
    restore("HOME", m_HadHome, m_OldHome);
    restore("HRW_CONFIG_DIR", m_HadConfig, m_OldConfig);
}

QProcessEnvironment TestEnv::processEnvironment(const QString &home) const
{
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert(QStringLiteral("TMPDIR"), tempDir());
    pe.insert(QStringLiteral("HOME"), home.isEmpty() ? homeDir() : home);
    pe.insert(QStringLiteral("HRW_CONFIG_DIR"), configDir());
    pe.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString runtime = root() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    pe.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return pe;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeRecorder(const QString &path, const QString &record)
{
    const QByteArray r = QFile::encodeName(record);
    // Run in /w with the arguments "a b" and c, the script writes /w, a b and c on three lines;
    // the mv then shows the finished record in one step.
    const QByteArray script = "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + r
                              + ".part'\nmv '" + r + ".part' '" + r + "'\n";
    return writeFile(path, script)
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList recorded(const QString &record)
{
    QString text = QString::fromLocal8Bit(readFile(record));
    // Drops the final newline, which would otherwise yield an extra empty entry; a missing record
    // gives one empty string.
    text.chop(1);
    return text.split(QLatin1Char('\n'));
}

void restoreEnvironment(const char *name, const QByteArray &value)
{
    if (value.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, value);
}
