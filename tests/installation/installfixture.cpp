#include "installfixture.h"

#include "productini/filenames.h"

#include "delta/apply/packedfile.h"
#include "delta/common/status.h"
#include "delta/make/ensemblewriter.h"
#include "delta/make/packfile.h"
#include "signaltexts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <zlib.h>

InstallFixture::InstallFixture()
    : env(new TestEnv)
{
    config.m_ClientUpdate = 1;
    // Both paths are derived from env, so env has to be built before this body runs.
    config.m_InstallDir = env->root() + QStringLiteral("/install");
    config.m_TempDir = env->tempDir() + QStringLiteral("/harrowdin_temp_0");
    QDir().mkpath(config.m_InstallDir);
    QDir().mkpath(config.m_TempDir);
}

// The digest is 128 characters of lower-case hex, so a comparison by text needs the same case.
QString sha512(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

QByteArray gzipped(const QByteArray &content)
{
    z_stream stream{};
    // For zlib, 15 is the largest window and the added 16 asks for a gzip header and trailer in
    // place of the zlib ones.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // The bound depends on the settings above, so it is asked for after the init. It is large
    // enough for a single deflate call to take the whole input.
    QByteArray out(int(deflateBound(&stream, uLong(content.size()))), Qt::Uninitialized);
    // The cast only satisfies zlib's field type; deflate does not write to its input.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.constData()));
    stream.avail_in = uInt(content.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // The buffer had the worst-case size, so it is cut to what was really written.
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    // Only Z_STREAM_END means that the trailer is out too; any other status would leave a
    // truncated gzip file.
    return status == Z_STREAM_END ? out : QByteArray();
}

QByteArray packed(const QByteArray &content)
{
    delta::ByteSink out;
    if (!delta::PackBytes(reinterpret_cast<const uint8_t *>(content.constData()), size_t(content.size()), false, &out))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(out.data()), int(out.length()));
}

QByteArray patchBetween(const QByteArray &oldContent, const QByteArray &newContent)
{
    // What make-patch writes: no elements, the ensemble correction carries the whole change.
    const delta::ByteSource base(reinterpret_cast<const uint8_t *>(oldContent.constData()), size_t(oldContent.size()));
    const delta::ByteSource target(reinterpret_cast<const uint8_t *>(newContent.constData()),
                                   size_t(newContent.size()));
    delta::ByteSink patch;
    if (delta::WriteEnsemblePatch(base, target, {}, &patch) != delta::STATUS_OK)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(patch.data()), int(patch.length()));
}

bool writeFileMode(const QString &path, const QByteArray &content, int mode)
{
    // The umask applies when a file is created and not to chmod, so the mode is set in a second
    // step, and only if the write succeeded.
    return writeFile(path, content) && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

int modeOf(const QString &path)
{
    struct stat st;
    // lstat looks at a link itself, so a dangling link still has a mode and does not count as
    // missing.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. The
    // result is never negative, so -1 stays free for failure.
    return int(st.st_mode & 07777);
}

QStringList snapshot(const QString &root)
{
    QStringList lines;
    // Hidden and System bring in dotfiles and broken links, which a plain listing would leave out.
    // Links to directories are listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString mode = QString::number(modeOf(path), 8);
        const QString rel = QDir(root).relativeFilePath(path);
        // Has to come before isDir, which follows links and would report a link to a directory as
        // a directory.
        if (info.isSymLink())
            lines << rel + " link " + info.symLinkTarget();
        else if (info.isDir())
            lines << rel + " dir " + mode;
        else
            lines << rel + " file " + mode + ' ' + sha512(readFile(path)).left(16);
    }
    // The iterator has no fixed order, so two equal trees could otherwise give different lists.
    lines.sort();
    return lines;
}

QStringList movedAsideFiles(const QString &root)
{
    QStringList found;
    // The pattern is matched against each entry's own name, so the contents of a moved directory
    // are not listed unless they match too. The result is not sorted.
    QDirIterator it(root, QStringList{QStringLiteral("_old_*")},
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    return found;
}

QStringList journalText(const RollbackDataList &list, const QString &root)
{
    const QDir dir(root);
    QStringList lines;
    for (const RollbackData &entry : list) {
        switch (entry.m_Op) {
        case FILE_CREATE:
            lines << "create " + dir.relativeFilePath(entry.m_Path);
            break;
        case DIR_CREATE:
            lines << "dir " + dir.relativeFilePath(entry.m_Path);
            break;
        case FILE_DELETE:
            lines << "delete " + dir.relativeFilePath(entry.m_OldPath) + " > " + dir.relativeFilePath(entry.m_Path);
            break;
        case FILE_EXCHANGE:
            lines << "swap " + dir.relativeFilePath(entry.m_OldPath) + " with " + dir.relativeFilePath(entry.m_NewPath)
                         + " > " + dir.relativeFilePath(entry.m_Path);
            break;
        default:
            lines << "rename " + dir.relativeFilePath(entry.m_OldPath) + " > " + dir.relativeFilePath(entry.m_Path);
        }
    }
    return lines;
}

namespace {
productini::Source sourceFor(const InstallFixture &fx, const QString &name, productini::Production production)
{
    productini::Source source;
    source.name = name;
    source.serverPath = QStringLiteral("files/") + name;
    source.sessionPath = fx.session(name);
    source.production = production;
    return source;
}

productini::PlannedFile recordFor(const InstallFixture &fx, const QString &fileName, const QString &target,
                                  productini::Production production, bool intoSession)
{
    productini::PlannedFile file;
    file.section = QStringLiteral("files");
    file.lineKey = fileName;
    file.target = target;
    file.targetPath = intoSession ? fx.session(target) : fx.install(target);
    file.basePath = fx.install(target);
    file.executable = filenames::isProgramName(target);
    file.source = sourceFor(fx, fileName, production);
    return file;
}
} // namespace

productini::PlannedFile plainRecord(const InstallFixture &fx, const QString &fileName, bool intoSession)
{
    return recordFor(fx, fileName, fileName, productini::Production::Copy, intoSession);
}

productini::PlannedFile packedRecord(const InstallFixture &fx, const QString &fileName, const QString &installedName,
                                     const QByteArray &installed, bool intoSession)
{
    productini::PlannedFile file =
        recordFor(fx, fileName, installedName,
                  filenames::isPacked(fileName) ? productini::Production::Unpack : productini::Production::Gunzip,
                  intoSession);
    file.digest = sha512(installed);
    file.size = installed.size();
    return file;
}

productini::PlannedFile withPatch(const InstallFixture &fx, productini::PlannedFile file, const QString &patchName)
{
    file.whole = file.source;
    file.source = sourceFor(fx, patchName, productini::Production::Patch);
    return file;
}

TaskOutcome runToEnd(TaskSpecification &task, int timeoutMs)
{
    // The spies are set up before execute because a task may end inside that call, and its signals
    // would be lost.
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QElapsedTimer clock;
    clock.start();
    // qWait runs the event loop, without which a task that works through queued signals would make
    // no progress.
    while (finished.isEmpty() && canceled.isEmpty() && clock.elapsed() < timeoutMs)
        QTest::qWait(10);
    TaskOutcome outcome;
    // Exactly one end signal is required. None is a time-out, and two, such as finished and
    // canceled together, also leave the state at -1.
    if (finished.count() + canceled.count() == 1)
        outcome.state = task.taskState();
    outcome.messages = texts(messages);
    outcome.errors = texts(errors);
    return outcome;
}
