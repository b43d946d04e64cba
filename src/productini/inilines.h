#pragma once

#include "productini/productini.h"

#include <QString>
#include <QVariant>

// The product ini's writer, beside its reader: each line as parse() reads it back. hrw-tool
// release writes every line through here.
namespace productini {

struct IniLine
{
    QString section;
    QString key;
    QVariant value; // a string, or for an install command a string list
};

IniLine lineOf(const FileLine &line);
IniLine lineOf(const PatchEntry &patch);
IniLine lineOf(const DeleteLine &line);
IniLine lineOf(const CommandLine &command, bool postInstall);
// The record that the installed file at `path` is a program.
IniLine executableLine(const QString &path);

} // namespace productini
