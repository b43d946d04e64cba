#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// An INI file read from bytes with the syntax of QSettings' INI format (Qt 5), which writes the
// product ini: sections in brackets, "key=value" lines, ";" comments; in keys and section
// names "\" stands for "/" and "%XX" or "%UXXXX" for a character; values are strings, or
// lists when an unquoted "," separates them, with C-like escapes, quotes, "\" line
// continuations and "@@" for a leading "@". Bytes outside escapes are Latin-1, as QSettings
// reads them. Nothing touches the file system.
class IniFile
{
public:
    static IniFile read(const QByteArray &bytes);

    // What QSettings reports as its groups: the first component of every key that has more
    // than one, sorted. Keys outside any group are not reported.
    QStringList sections() const;
    // The keys of a section as QSettings reports them (the rest of the key after the section
    // and "/"), sorted, with their values; a key given twice keeps its last value.
    QMap<QString, QVariant> section(const QString &name) const;
    // The line (from 1) where a key of a section was read, its last one when given twice; 0 for
    // a key the file does not hold.
    int line(const QString &section, const QString &key) const;
    // Empty when the whole text was read; otherwise where and why reading stopped ("line 3:
    // ..."), and the file holds no keys. Beyond what QSettings itself calls a format error
    // (a section name without "]"), this reader refuses what QSettings reads in ways of its
    // own and never writes: keys and section names that are empty, start or end with "/",
    // hold "//" or a "%" that starts no escape, and values of types other than text.
    QString error() const { return m_Error; }
    bool ok() const { return m_Error.isEmpty(); }

private:
    QMap<QString, QVariant> m_Keys; // full keys: section, "/", key
    QHash<QString, int> m_Lines;    // by full key
    QString m_Error;
};
