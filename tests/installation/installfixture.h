#pragma once

#include "productini/plannedfile.h"
#include "installation/rollback.h"
#include "settings/configuration.h"
#include "tasks/taskspecification.h"
#include "testenv.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// A sandbox with an installation directory and a session directory, as the replace tasks see
// them through the configuration.
struct InstallFixture
{
    InstallFixture();

    std::unique_ptr<TestEnv> env;
    Configuration config;

    QString install(const QString &rel) const { return config.m_InstallDir + '/' + rel; }
    QString session(const QString &rel) const { return config.m_TempDir + '/' + rel; }
};

QString sha512(const QByteArray &content);
// Downloads as a release holds them (empty if making one failed): gzip, the packed container
// (plain, not preprocessed), and the ensemble patch from oldContent to newContent as the
// maker's make-patch writes it.
QByteArray gzipped(const QByteArray &content);
QByteArray packed(const QByteArray &content);
QByteArray patchBetween(const QByteArray &oldContent, const QByteArray &newContent);

// Writes a file with the given mode (the umask plays no part).
bool writeFileMode(const QString &path, const QByteArray &content, int mode);
int modeOf(const QString &path);

// One line per entry below root, sorted: relative path, type, mode and content digest. Two
// equal snapshots mean a byte-identical tree, modes included.
QStringList snapshot(const QString &root);
// Entries below root whose name starts with "_old_".
QStringList movedAsideFiles(const QString &root);

// A journal's entries as text, paths relative to root: "create x", "dir a/b",
// "rename x > _old_x", "delete y > _old_y".
QStringList journalText(const RollbackDataList &list, const QString &root);

// A file line's value as the plan makes it, with the fixture's directories: plain, or packed
// (a "._lzma2_" name, else gzip) into installedName; intoSession, as the updater stage
// produces it. withPatch makes it a patch of the installed file, the packed file its fallback.
productini::PlannedFile plainRecord(const InstallFixture &fx, const QString &fileName, bool intoSession = false);
productini::PlannedFile packedRecord(const InstallFixture &fx, const QString &fileName, const QString &installedName,
                                     const QByteArray &installed, bool intoSession = false);
productini::PlannedFile withPatch(const InstallFixture &fx, productini::PlannedFile file, const QString &patchName);

// How a task ended (-1: not within the time-out) and what it said on the way.
struct TaskOutcome
{
    int state = -1;
    QStringList messages;
    QStringList errors;
};
TaskOutcome runToEnd(TaskSpecification &task, int timeoutMs = 30000);
