#include "productini/updateplan.h"

#include <QDir>
#include <QSet>

namespace productini {

namespace {

QString targetOf(const FileLine &line)
{
    return line.installedName.isEmpty() ? line.name : line.installedName;
}

// A deletion never takes what the release installs: a release may delete a directory of an
// earlier one while it puts its own files there (and a session that resumes after its commit
// finds them installed). Such a directory gives way to deletions of what else it holds.
void spare(const InstalledTree &installed, const QString &rel, bool recursive, const QSet<QString> &listed,
           const QSet<QString> &ancestors, QList<DeleteEntry> *out)
{
    if (listed.contains(rel))
        return;
    if (!ancestors.contains(rel) || !installed.isDirectory(rel)) {
        out->append({rel, recursive});
        return;
    }
    // Without recursion only an empty directory goes, and this one keeps the release's files.
    if (!recursive)
        return;
    for (const QString &name : installed.entries(rel)) {
        const QString child = rel + QLatin1Char('/') + name;
        spare(installed, child, installed.isDirectory(child), listed, ancestors, out);
    }
}

QList<DeleteEntry> deletesOf(const ProductIni &ini, const InstalledTree &installed)
{
    QSet<QString> listed, ancestors;
    for (const FileLine &line : ini.files) {
        const QString target = targetOf(line);
        listed.insert(target);
        for (int slash = target.indexOf(QLatin1Char('/')); slash > 0;
             slash = target.indexOf(QLatin1Char('/'), slash + 1))
            ancestors.insert(target.left(slash));
    }
    QList<DeleteEntry> out;
    for (const DeleteLine &d : ini.deletes) {
        if (!installed.exists(d.path))
            continue;
        if (d.mode >= 10 && d.mode != 12)
            continue;
        spare(installed, QDir::cleanPath(d.path), d.mode == 2, listed, ancestors, &out);
    }
    return out;
}

QList<InstallCommand> commandsOf(const QList<CommandLine> &lines, const QString &installDir)
{
    QList<InstallCommand> out;
    for (const CommandLine &line : lines) {
        QStringList args = line.args;
        for (QString &a : args)
            a.replace(installDirMarker, installDir);
        for (const QString &os : line.osNames) {
            if (osCode(os) == thisPlatform)
                out.append({line.program, args, line.required});
        }
    }
    return out;
}

bool installedMatches(const InstalledTree &installed, const QString &path, const QString &expected)
{
    return digestMatches(installed.digest(path), expected);
}

} // namespace

bool digestMatches(const QString &actual, const QString &expected)
{
    // No digest in the product ini can match: such a file is always fetched and checked.
    return !actual.isEmpty() && !expected.isEmpty() && actual.compare(expected, Qt::CaseInsensitive) == 0;
}

QStringList filesToHash(const ProductIni &ini, const InstalledTree &installed)
{
    QStringList out;
    QSet<QString> seen;
    for (const FileLine &line : ini.files) {
        const QString target = targetOf(line);
        if (!seen.contains(target) && installed.exists(target)) {
            seen.insert(target);
            out << target;
        }
    }
    return out;
}

DownloadReplaceLists plan(const ProductIni &ini, const InstalledTree &installed, bool clientStage,
                          const QString &installDir)
{
    DownloadReplaceLists lists;
    lists.preInstall = commandsOf(ini.preInstall, installDir);
    lists.postInstall = commandsOf(ini.postInstall, installDir);
    QSet<QString> programs;
    for (const InstallCommand &c : qAsConst(lists.preInstall) + lists.postInstall)
        programs.insert(c.command);

    // Per section and installed name, the patch read last first: a patch applies to the lines
    // of its own section only.
    QHash<QString, QList<PatchEntry>> patches;
    const auto patchKey = [](const QString &section, const QString &installedName) {
        return section + QLatin1Char('\n') + installedName;
    };
    for (const PatchEntry &p : ini.patches)
        patches[patchKey(p.section, p.installedName)].prepend(p);

    for (const FileLine &line : ini.files) {
        DownloadEntry d{line.section, line.name, line.digest, line.size, targetOf(line)};
        ReplaceEntry r;
        r.section = line.section;
        r.fileName = line.name;
        if (!ini.executables.isEmpty())
            r.mode = ini.executables.contains(QDir::cleanPath(targetOf(line))) ? ReplaceEntry::Executable
                                                                               : ReplaceEntry::Plain;
        if (!line.installedName.isEmpty()) {
            r.digest = line.installedDigest;
            r.size = line.installedSize;
            r.installedName = line.installedName;
        }
        const QString target = r.targetName();
        const bool exists = installed.exists(target);
        const QList<PatchEntry> candidates = r.hasInstalledName() ? patches.value(patchKey(r.section, r.installedName)) : QList<PatchEntry>();
        if (exists) {
            bool patched = false;
            for (const PatchEntry &p : candidates) {
                if (!installedMatches(installed, target, p.baseDigest))
                    continue;
                r.patchName = p.patchName;
                d.fileName = p.patchName;
                d.digest = p.patchDigest;
                d.size = p.patchSize;
                patched = true;
                break;
            }
            const QString installedDigest = r.hasInstalledName() ? r.digest : d.digest;
            if (!patched && installedMatches(installed, target, installedDigest)) {
                // The new updater is put together in the session directory, current files included.
                if (!clientStage) {
                    ReplaceEntry current = r;
                    current.digest = installedDigest;
                    lists.current.append(current);
                }
                // An install command runs from the session directory, never from the
                // installation: its program is fetched, or its copy there checked, also when
                // the installed one is current (a session that resumes after the commit).
                if (!r.hasInstalledName() && programs.contains(d.fileName))
                    lists.downloads.append(d);
                continue;
            }
        }
        lists.replaces.append(r);
        lists.downloads.append(d);
    }
    lists.deletes = deletesOf(ini, installed);
    return lists;
}

QList<DownloadEntry> missingDownloads(const QList<DownloadEntry> &downloads,
                                      const QHash<QString, QString> &sessionDigests)
{
    QList<DownloadEntry> out;
    for (const DownloadEntry &d : downloads) {
        const auto copy = sessionDigests.constFind(d.fileName);
        if (copy != sessionDigests.constEnd() && digestMatches(*copy, d.digest))
            continue;
        out.append(d);
    }
    return out;
}

} // namespace productini
