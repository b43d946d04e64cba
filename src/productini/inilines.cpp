#include "productini/inilines.h"

namespace productini {

IniLine lineOf(const FileLine &line)
{
    QStringList fields{line.digest, QString::number(line.size)};
    if (!line.installedName.isEmpty())
        fields << line.installedDigest << QString::number(line.installedSize) << line.installedName;
    return {line.section, line.name, fields.join(fieldSeparator)};
}

IniLine lineOf(const PatchEntry &patch)
{
    return {patch.section, patch.patchName,
            QStringList{patch.patchDigest, QString::number(patch.patchSize), patch.baseDigest,
                        QString::number(patch.baseSize), patch.installedName}
                .join(fieldSeparator)};
}

IniLine lineOf(const DeleteLine &line)
{
    return {deleteSection, line.path, QString::number(line.mode)};
}

IniLine lineOf(const CommandLine &command, bool postInstall)
{
    QStringList value{command.osNames.join(fieldSeparator)};
    // The arguments' field is there when something follows it.
    if (!command.args.isEmpty() || !command.required)
        value << command.args.join(fieldSeparator);
    if (!command.required)
        value << QStringLiteral("optional");
    return {postInstall ? postInstallSection : preInstallSection, command.program, value};
}

IniLine executableLine(const QString &path)
{
    return {executableSection, path, QStringLiteral("1")};
}

} // namespace productini
