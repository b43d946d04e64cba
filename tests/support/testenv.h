#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Points TMPDIR, HOME and HRW_CONFIG_DIR at fresh private directories for the lifetime of
// the object, so that nothing a test runs can touch the real user's files.
class TestEnv
{
public:
    TestEnv();
    ~TestEnv();

    bool isValid() const { return m_Root.isValid(); }
    QString root() const { return m_Root.path(); }
    QString tempDir() const { return m_Root.path() + QStringLiteral("/tmp"); }
    QString homeDir() const { return m_Root.path() + QStringLiteral("/home"); }
    QString configDir() const { return m_Root.path() + QStringLiteral("/config"); }

    // The environment for a program a test starts: these directories (HOME as given, this
    // sandbox's by default), headless, with a private runtime directory as a desktop session
    // has (otherwise Qt warns about it before the program's first line).
    QProcessEnvironment processEnvironment(const QString &home = QString()) const;

private:
    QTemporaryDir m_Root;
    QByteArray m_OldTmp, m_OldHome, m_OldConfig;
    bool m_HadTmp, m_HadHome, m_HadConfig;
};

// Puts an environment variable back as it was read with qgetenv: unset when that was empty.
void restoreEnvironment(const char *name, const QByteArray &value);

// Writes a file, creating its directory; returns false on any failure.
bool writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);

// Writes an executable stand-in program at `path` that records its working directory and
// each argument, one a line, to the file `record`; the record appears whole or not at all.
bool writeRecorder(const QString &path, const QString &record);
// The lines a stand-in program recorded.
QStringList recorded(const QString &record);
