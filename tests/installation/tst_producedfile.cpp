#include "installation/installer.h"
#include "installation/producedfile.h"
#include "installation/producefiletaskspecification.h"

#include "installfixture.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QByteArray kBase = QByteArray("the installed version of the file\n").repeated(3000);
const QByteArray kContent = QByteArray("the new version of the file, a little longer\n").repeated(3000);
const QByteArray kOutside = "a file outside the installation";

// How many of this process's descriptors are open on path.
int descriptorsOn(const QString &path)
{
    int count = 0;
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        count += fd.symLinkTarget() == target ? 1 : 0;
    return count;
}

// The file size limit of the process, for one scope; writing past it fails with EFBIG
// instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_Ok = ::getrlimit(RLIMIT_FSIZE, &m_Saved) == 0;
        m_Handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_Saved;
        limit.rlim_cur = bytes;
        m_Ok = m_Ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_Saved);
        std::signal(SIGXFSZ, m_Handler);
    }
    bool ok() const { return m_Ok; }

private:
    struct rlimit m_Saved;
    void (*m_Handler)(int);
    bool m_Ok = false;
};

} // namespace

class TestProducedFile : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

private slots:
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
    }

    // Each way a file is made × what can go wrong on the way: the right bytes pass the check
    // on the digest computed as they were written; anything else never does, and nothing
    // outside the produced name is written.
    void production_data()
    {
        QTest::addColumn<QString>("production"); // copy, gunzip, unpack, patch
        QTest::addColumn<QString>("fault");      // none, digest, shorter, longer, link, destination link, fsize
        QTest::addColumn<bool>("produced");      // the production ends true
        QTest::addColumn<bool>("matches");       // the check passes
        for (const char *production : {"copy", "gunzip", "unpack", "patch"}) {
            QTest::addRow("%s, right bytes", production) << production << "none" << true << true;
            QTest::addRow("%s, wrong digest", production) << production << "digest" << true << false;
            QTest::addRow("%s, listed size shorter", production) << production << "shorter" << false << false;
            QTest::addRow("%s, listed size longer", production) << production << "longer" << true << false;
            QTest::addRow("%s, produced name a link outside", production) << production << "link" << false << false;
            QTest::addRow("%s, destination a link outside", production) << production << "destination link" << true
                                                                         << true;
            QTest::addRow("%s, file size limit", production) << production << "fsize" << false << false;
        }
    }

    void production()
    {
        QFETCH(QString, production);
        QFETCH(QString, fault);
        QFETCH(bool, produced);
        QFETCH(bool, matches);
        const QString outside = m_Fx->env->root() + "/outside";
        QVERIFY(writeFileMode(outside, kOutside, 0644));
        const QString dst = m_Fx->install("f.bin");
        QVERIFY(writeFileMode(dst + ".base", kBase, 0644));
        if (fault == "destination link")
            QVERIFY(QFile::link(outside, dst));
        else
            QVERIFY(writeFileMode(dst, kBase, 0640));
        if (fault == "link")
            QVERIFY(QFile::link(outside, m_Fx->install("_new_f.bin")));

        QString source = m_Fx->session("download"), patch;
        Production how = Production::Copy;
        QByteArray download = kContent;
        if (production == "gunzip") {
            how = Production::Gunzip;
            download = gzipped(kContent);
        } else if (production == "unpack") {
            how = Production::Unpack;
            download = packed(kContent);
        } else if (production == "patch") {
            how = Production::Patch;
            download = patchBetween(kBase, kContent);
            patch = source;
            source = dst + ".base";
        }
        QVERIFY(!download.isEmpty());
        QVERIFY(writeFile(m_Fx->session("download"), download));

        const qint64 size = fault == "shorter" ? kContent.size() - 1 : fault == "longer" ? kContent.size() + 1
                                                                                          : kContent.size();
        auto file = std::make_shared<ProducedFile>(dst, sha512(fault == "digest" ? "other bytes" : kContent), size);
        QCOMPARE(file->path(), m_Fx->install("_new_f.bin"));
        QString reason;
        bool ok;
        {
            FileSizeLimit limit(fault == "fsize" ? rlim_t(kContent.size() / 2) : RLIM_INFINITY);
            QVERIFY(limit.ok());
            ok = produceFile(how, source, patch, file.get(), &reason);
        }
        QCOMPARE(ok, produced);
        QCOMPARE(reason.isEmpty(), produced);
        ProducedFileCheckTaskSpecification check(file, nullptr, 0.2);
        check.execute();
        QCOMPARE(check.taskState(),
                 int(matches ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        if (!matches)
            QCOMPARE(check.reason(), file->path() + " does not match the release's digest");

        // Nothing but the produced name was written: the installed file, the file a link
        // points to and the base are as they were.
        QCOMPARE(readFile(outside), kOutside);
        QCOMPARE(readFile(dst + ".base"), kBase);
        if (fault == "destination link")
            QVERIFY(QFileInfo(dst).isSymLink());
        else
            QCOMPARE(readFile(dst), kBase);
        if (fault == "link") {
            // Refused at once: the link stays a link, for the journal's undo to remove.
            QVERIFY(QFileInfo(file->path()).isSymLink());
            QVERIFY(reason.contains(file->path()));
            return;
        }
        if (produced) {
            QCOMPARE(readFile(file->path()), kContent);
            QCOMPARE(file->size(), qint64(kContent.size()));
            QCOMPARE(file->digest(), sha512(kContent));
            // Private while it is written, whatever the umask.
            QCOMPARE(modeOf(file->path()), 0600);
        }
        if (fault == "fsize")
            QVERIFY2(reason.contains("File too large") || reason.contains("STATUS_"), qPrintable(reason));
        if (!matches) {
            file->discard();
            QVERIFY(!QFileInfo::exists(file->path()));
            return;
        }
        // Given the destination's name: a link there is replaced, never followed.
        QCOMPARE(descriptorsOn(file->path()), 1);
        QVERIFY(file->setMode(ProducedFile::modeFor(false, false, dst, 0644)));
        // Closed once it has its mode: a program open for writing cannot be started.
        QCOMPARE(descriptorsOn(file->path()), 0);
        QVERIFY(file->rename());
        QVERIFY(!QFileInfo(dst).isSymLink());
        QCOMPARE(readFile(dst), kContent);
        QCOMPARE(modeOf(dst), fault == "destination link" ? 0644 : 0640);
        QVERIFY(!QFileInfo::exists(file->path()));
    }

    // A produced name nobody journaled, standing where the next file is to be written, is
    // refused, whoever put it there; once removed as a leftover the name is free again.
    void leftoverRefusedThenRemoved()
    {
        ProducedFile file(m_Fx->install("g.txt"));
        QVERIFY(writeFile(file.path(), "left by a killed session"));
        QVERIFY(!file.open());
        QCOMPARE(readFile(file.path()), QByteArray("left by a killed session"));
        QVERIFY(file.removeStale());
        QVERIFY(file.open());
        QVERIFY(file.write(reinterpret_cast<const uint8_t *>("new"), 3));
        QVERIFY(file.finish());
        QCOMPARE(readFile(file.path()), QByteArray("new"));
        // Discarding removes what it made, and only that.
        file.discard();
        QVERIFY(!QFileInfo::exists(file.path()));
    }

    // The task that produces a file takes the name over from whatever a run before left
    // there, in the installation once its journal has claimed the name: a link there goes as
    // the link it is, and the file it pointed to is untouched.
    void leftoverBeforeTheTask_data()
    {
        QTest::addColumn<QString>("leftover"); // file or link
        QTest::addColumn<bool>("journaled");  // in an installation step
        QTest::newRow("file, installation") << "file" << true;
        QTest::newRow("link outside, installation") << "link" << true;
        QTest::newRow("file, session directory") << "file" << false;
        QTest::newRow("link outside, session directory") << "link" << false;
    }

    void leftoverBeforeTheTask()
    {
        QFETCH(QString, leftover);
        QFETCH(bool, journaled);
        const QString outside = m_Fx->env->root() + "/outside";
        QVERIFY(writeFileMode(outside, kOutside, 0644));
        const QString dir = journaled ? m_Fx->config.m_InstallDir : m_Fx->config.m_TempDir;
        QVERIFY(writeFile(m_Fx->session("download"), kContent));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        auto file = std::make_shared<ProducedFile>(dir + "/f.bin");
        if (leftover == "link")
            QVERIFY(QFile::link(outside, file->path()));
        else
            QVERIFY(writeFile(file->path(), "left by a run before"));
        Installer installer;
        if (journaled)
            QVERIFY(installer.begin(m_Fx->config.m_InstallDir));
        ProduceFileTaskSpecification task(Production::Copy, m_Fx->session("download"), QString(), file,
                                          journaled ? &installer : nullptr, nullptr, 1.0);
        QCOMPARE(runToEnd(task).state, int(TaskSpecification::TASK_FINISHED));
        QVERIFY(!QFileInfo(file->path()).isSymLink());
        QCOMPARE(readFile(file->path()), kContent);
        QCOMPARE(readFile(outside), kOutside);
        if (journaled) {
            QCOMPARE(journalText(installer.entries(), dir), QStringList{"create _new_f.bin"});
            QVERIFY(installer.rollBack());
            QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
        }
    }

    // The one rule for a produced file's mode.
    void mode_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("installedMode"); // -1: a new file
        QTest::addColumn<int>("recorded");
        QTest::addColumn<int>("newFile");       // what a new file gets where nothing else decides
        QTest::addColumn<int>("expected");
        // What the release records of the file: nothing, not executable, executable.
        const int unrecorded = 0, plain = 1, executable = 2;
        QTest::newRow("known program, new") << "update" << -1 << unrecorded << 0644 << 0755;
        QTest::newRow("known program over a world-writable one") << "update" << 0777 << unrecorded << 0644 << 0755;
        QTest::newRow("library by its suffix") << "libfoo.so.5" << 0600 << unrecorded << 0644 << 0755;
        QTest::newRow("recorded executable, new") << "helper" << -1 << executable << 0600 << 0755;
        QTest::newRow("recorded executable over a plain file") << "helper" << 0644 << executable << 0644 << 0755;
        QTest::newRow("replaced private file stays private") << "secret.ini" << 0600 << unrecorded << 0644 << 0600;
        QTest::newRow("replaced script stays executable") << "run.sh" << 0755 << plain << 0644 << 0755;
        QTest::newRow("new file where modes are recorded") << "data.txt" << -1 << plain << 0600 << 0644;
        QTest::newRow("new file where none are recorded") << "data.txt" << -1 << unrecorded << 0640 << 0640;
    }

    void mode()
    {
        QFETCH(QString, name);
        QFETCH(int, installedMode);
        QFETCH(int, recorded);
        QFETCH(int, newFile);
        QFETCH(int, expected);
        if (installedMode >= 0)
            QVERIFY(writeFileMode(m_Fx->install(name), "installed", installedMode));
        const mode_t mode = ProducedFile::modeFor(recorded == 2, recorded != 0, m_Fx->install(name), mode_t(newFile));
        QCOMPARE(QString::number(mode, 8), QString::number(expected, 8));
    }

    // What a plain create would give, read without changing the umask under other threads.
    void newFileModeFollowsTheUmask_data()
    {
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("expected");
        QTest::newRow("022") << 022 << 0644;
        QTest::newRow("077") << 077 << 0600;
        QTest::newRow("027") << 027 << 0640;
    }

    void newFileModeFollowsTheUmask()
    {
        QFETCH(int, umask);
        QFETCH(int, expected);
        const mode_t saved = ::umask(mode_t(umask));
        const mode_t mode = ProducedFile::newFileMode();
        ::umask(saved);
        QCOMPARE(QString::number(mode, 8), QString::number(expected, 8));
    }
};

QTEST_GUILESS_MAIN(TestProducedFile)
#include "tst_producedfile.moc"
