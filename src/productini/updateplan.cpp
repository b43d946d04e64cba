#include "productini/updateplan.h"

#include "productini/filenames.h"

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

namespace {

QString under(const QString &dir, const QString &rel)
{
    return dir + QLatin1Char('/') + rel;
}

Source sourceOf(const QString &section, const QString &name, const QString &digest, qint64 size,
                Production production, const QString &sessionDir)
{
    Source s;
    s.name = name;
    s.serverPath = section + QLatin1Char('/') + name;
    s.sessionPath = under(sessionDir, name);
    s.digest = digest;
    s.size = size;
    s.production = production;
    return s;
}

} // namespace

UpdatePlan plan(const ProductIni &ini, const InstalledTree &installed, bool clientStage, const QString &installDir,
                const QString &sessionDir)
{
    UpdatePlan out;
    out.preInstall = commandsOf(ini.preInstall, installDir);
    out.postInstall = commandsOf(ini.postInstall, installDir);
    QSet<QString> programs;
    for (const InstallCommand &c : qAsConst(out.preInstall) + out.postInstall)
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
        const bool whole = line.installedName.isEmpty();
        PlannedFile f;
        f.section = line.section;
        f.lineKey = line.name;
        f.target = targetOf(line);
        f.targetPath = under(clientStage ? installDir : sessionDir, f.target);
        f.basePath = under(installDir, f.target);
        f.digest = whole ? line.digest : line.installedDigest;
        f.size = whole ? line.size : line.installedSize;
        f.modesRecorded = !ini.executables.isEmpty();
        f.executable = filenames::isProgramName(f.target) || ini.executables.contains(QDir::cleanPath(f.target));
        f.source = sourceOf(line.section, line.name, line.digest, line.size,
                            whole                             ? Production::Copy
                            : filenames::isPacked(line.name) ? Production::Unpack
                                                              : Production::Gunzip,
                            sessionDir);

        if (installed.exists(f.target)) {
            const QList<PatchEntry> candidates = whole ? QList<PatchEntry>()
                                                       : patches.value(patchKey(line.section, line.installedName));
            bool patched = false;
            for (const PatchEntry &p : candidates) {
                if (!installedMatches(installed, f.target, p.baseDigest))
                    continue;
                f.whole = f.source;
                f.source = sourceOf(line.section, p.patchName, p.patchDigest, p.patchSize, Production::Patch,
                                    sessionDir);
                f.source.baseDigest = p.baseDigest;
                f.source.baseSize = p.baseSize;
                patched = true;
                break;
            }
            if (!patched && installedMatches(installed, f.target, f.digest)) {
                // The new updater is put together in the session directory, current files
                // included. An install command runs from the session directory, never from
                // the installation: its program is fetched, or its copy there checked, also
                // when the installed one is current (a session that resumes after the commit).
                const bool program = whole && programs.contains(line.name);
                if (!clientStage) {
                    f.role = PlannedFile::Current;
                    f.fetch = program;
                    out.files.push_back(f);
                } else if (program) {
                    f.role = PlannedFile::Program;
                    out.files.push_back(f);
                }
                continue;
            }
        }
        out.files.push_back(f);
    }
    out.deletes = deletesOf(ini, installed);
    return out;
}

QStringList sessionCopies(const UpdatePlan &plan)
{
    QStringList out;
    QSet<QString> seen;
    const auto add = [&](const Source &s) {
        if (!s.isEmpty() && !seen.contains(s.sessionPath)) {
            seen.insert(s.sessionPath);
            out << s.sessionPath;
        }
    };
    for (const PlannedFile &f : plan.files) {
        if (!f.fetch)
            continue;
        add(f.source);
        add(f.whole);
    }
    return out;
}

void markFetched(UpdatePlan *plan, const QHash<QString, QString> &sessionDigests)
{
    const auto held = [&](const Source &s) {
        const auto copy = sessionDigests.constFind(s.sessionPath);
        return copy != sessionDigests.constEnd() && digestMatches(*copy, s.digest);
    };
    for (PlannedFile &f : plan->files) {
        if (!f.fetch)
            continue;
        if (f.canFallBack() && held(f.whole))
            f.fallBack();
        f.fetch = !held(f.source);
    }
}

QList<PlannedFile *> UpdatePlan::toFetch()
{
    QList<PlannedFile *> out;
    for (PlannedFile &f : files) {
        if (f.fetch)
            out << &f;
    }
    return out;
}

QList<const PlannedFile *> UpdatePlan::toInstall() const
{
    QList<const PlannedFile *> out;
    for (const PlannedFile &f : files) {
        if (f.role == PlannedFile::Install)
            out << &f;
    }
    return out;
}

QList<const PlannedFile *> UpdatePlan::current() const
{
    QList<const PlannedFile *> out;
    for (const PlannedFile &f : files) {
        if (f.role == PlannedFile::Current)
            out << &f;
    }
    return out;
}

QString productionName(Production production)
{
    switch (production) {
    case Production::Copy:
        return QStringLiteral("copy");
    case Production::Unpack:
        return QStringLiteral("unpack");
    case Production::Gunzip:
        return QStringLiteral("gunzip");
    case Production::Patch:
        return QStringLiteral("patch");
    }
    return QString();
}

} // namespace productini
