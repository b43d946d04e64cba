#include "installation/updateselfunziptaskspecification.h"

#include "installfixture.h"
#include "settings/updateinidata.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QThreadPool>
#include <QtTest>

namespace {
const QByteArray kUpdater = "#!/bin/sh\necho the new updater\n";
const QByteArray kHelper = "the new updater's helper library\n";
// Compared as the whole content of outcome.errors, so a change to the wording in the task has to
// be repeated here.
const QString kIniError =
    "Failed to write temp update.ini. The updater does not seem to have the required write permissions.";

// Joins with a single slash, so rel has to be relative: "translations/update_de.qm" ends up in the
// translations directory beside the test executable.
QString appDir(const QString &rel)
{
    return QCoreApplication::applicationDirPath() + '/' + rel;
}
} // namespace

class TestUpdateSelfUnzip : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

private slots:
    // Qt Test calls this before each test function and again for each data row, so every row
    // starts from a new session and installation.
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
        m_Fx->config.m_ClientUpdate = 0;
        // The first stage's own update.ini, as the engine wrote it for this session.
        QVERIFY(UpdateIniData::modify(3120, m_Fx->config.m_TempDir, m_Fx->config.m_InstallDir, "update_linux_x86"));
        // The three names cover the selection of translations: update_*.qm files belong to the
        // updater and are expected in the session, while qt_de.qm is expected to stay behind.
        QVERIFY(writeFile(appDir("translations/update_de.qm"), "de"));
        QVERIFY(writeFile(appDir("translations/update_fr.qm"), "fr"));
        QVERIFY(writeFile(appDir("translations/qt_de.qm"), "qt"));
        // The content differs from kUpdater, so a session file that holds kUpdater cannot be a
        // mere copy of the installed one.
        QVERIFY(writeFileMode(m_Fx->install("update"), "the running updater", 0755));
    }
    void cleanup()
    {
        // The global pool has to be idle before anything is deleted: a job still running could
        // write into a directory being removed or read the config that the fixture owns.
        QThreadPool::globalInstance()->waitForDone();
        QFile::remove(UpdateIniData::updateIniPath());
        QDir(appDir("translations")).removeRecursively();
        m_Fx.reset();
    }

    void producesTheNewUpdaterInTheSessionDirectory()
    {
        // One of each kind: packed container, gzip, patch of an installed file.
        QVERIFY(writeFile(m_Fx->session("update._lzma2_"), packed(kUpdater)));
        QVERIFY(writeFile(m_Fx->session("libhelper.so.1.gz"), gzipped(kHelper)));
        QVERIFY(writeFile(m_Fx->install("share/data.bin"), "data of the installed version"));
        QVERIFY(writeFile(m_Fx->session("share/data.bin_patch_"),
                          patchBetween("data of the installed version", "data of the new version")));
        const productini::PlannedFile data =
            withPatch(*m_Fx, packedRecord(*m_Fx, "share/data.bin._lzma2_", "share/data.bin", "data of the new version", true),
                      "share/data.bin_patch_");
        QVERIFY(writeFile(m_Fx->session("translations/update_fr.qm"), "already here"));
        productini::UpdatePlan records{{packedRecord(*m_Fx, "update._lzma2_", "update", kUpdater, true), plainRecord(*m_Fx, "readme.txt", true),
                                    packedRecord(*m_Fx, "libhelper.so.1.gz", "lib/libhelper.so.1", kHelper, true), data}, {}, {}, {}};
        const QStringList installation = snapshot(m_Fx->config.m_InstallDir);

        UpdateSelfUnzipTaskSpecification task(&records, &m_Fx->config, nullptr, 0.4);
        const TaskOutcome outcome = runToEnd(task);
        QCOMPARE(outcome.state, int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(outcome.errors, QStringList());
        // One producing task per packed record, each weighing its share of the bytes produced;
        // the plain one has none.
        QCOMPARE(task.m_SubTasks.size(), 3);
        qreal sum = 0;
        for (int i = 0; i < 3; ++i) {
            const productini::PlannedFile &r = records.files.at(i == 0 ? 0 : i + 1);
            sum += task.m_SubTasks[i]->m_Weight;
            QVERIFY(r.size > 0);
            QVERIFY(qFuzzyCompare(task.m_SubTasks[i]->m_Weight * (kUpdater.size() + kHelper.size() + data.size),
                                  qreal(r.size)));
        }
        QVERIFY(qFuzzyCompare(sum, 1.0));
        QVERIFY(qFuzzyCompare(task.doneFrac(), 0.4));

        QCOMPARE(readFile(m_Fx->session("update")), kUpdater);
        QCOMPARE(modeOf(m_Fx->session("update")), 0755);
        QCOMPARE(readFile(m_Fx->session("lib/libhelper.so.1")), kHelper);
        QCOMPARE(readFile(m_Fx->session("share/data.bin")), QByteArray("data of the new version"));
        QVERIFY(outcome.messages.contains("Patching share/data.bin"));
        QVERIFY(!QFileInfo::exists(m_Fx->session("readme.txt")));

        QSettings ini(m_Fx->session("update.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value("current/version").toInt(), 3120);
        QCOMPARE(ini.value("current/dir").toString(), m_Fx->config.m_TempDir);
        QCOMPARE(ini.value("current/hrwdir").toString(), m_Fx->config.m_InstallDir);
        QCOMPARE(ini.value("current/type").toString(), QString("client_linux_x86"));

        QCOMPARE(readFile(m_Fx->session("translations/update_de.qm")), QByteArray("de"));
        QCOMPARE(readFile(m_Fx->session("translations/update_fr.qm")), QByteArray("already here"));
        QVERIFY(!QFileInfo::exists(m_Fx->session("translations/qt_de.qm")));

        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), installation);
    }

    void producedFileWithWrongDigestFailsTheStep()
    {
        QVERIFY(writeFile(m_Fx->session("update.gz"), gzipped(kUpdater)));
        QVERIFY(writeFile(m_Fx->session("libhelper.so.1.gz"), gzipped(kHelper)));
        productini::PlannedFile updater = packedRecord(*m_Fx, "update.gz", "update", kUpdater, true);
        updater.digest = sha512("what the release promised");
        productini::UpdatePlan records{{packedRecord(*m_Fx, "libhelper.so.1.gz", "libhelper.so.1", kHelper, true), updater}, {}, {}, {}};

        UpdateSelfUnzipTaskSpecification task(&records, &m_Fx->config, nullptr, 0.4);
        const TaskOutcome outcome = runToEnd(task);
        QCOMPARE(outcome.state, int(TaskSpecification::TASK_FAILED));
        QVERIFY(outcome.messages.contains(m_Fx->session("_new_update") + " does not match the release's digest"));
        // Nothing unverified stays where it could be started, nor under its temporary name.
        QVERIFY(!QFileInfo::exists(m_Fx->session("update")));
        QVERIFY(!QFileInfo::exists(m_Fx->session("_new_update")));
    }

    // The installed files the new updater shares with this one are copied into the session,
    // over whatever an earlier, interrupted run left there, and checked: the new updater is
    // started only from files that match their digests.
    void currentFilesAreCopiedAndChecked_data()
    {
        QTest::addColumn<QString>("sessionBefore"); // what the session holds of "update" beforehand
        QTest::addColumn<bool>("installedChanged"); // the installed file is no longer what was hashed
        // An empty sessionBefore means that the session holds no "update" file when the task
        // starts.
        QTest::newRow("fresh session") << "" << false;
        QTest::newRow("copy cut short by a kill") << "truncated" << false;
        QTest::newRow("installed file changed since") << "" << true;
    }

    void currentFilesAreCopiedAndChecked()
    {
        QFETCH(QString, sessionBefore);
        QFETCH(bool, installedChanged);
        const QByteArray current = QByteArray("the updater both versions share\n").repeated(4000);
        QVERIFY(writeFileMode(m_Fx->install("update"), current, 0755));
        QVERIFY(writeFile(m_Fx->install("lib/libshared.so.1"), "shared library"));
        if (sessionBefore == "truncated")
            QVERIFY(writeFileMode(m_Fx->session("update"), current.left(5000), 0755));
        productini::PlannedFile program = packedRecord(*m_Fx, "update._lzma2_", "update", current, true);
        productini::PlannedFile library = plainRecord(*m_Fx, "lib/libshared.so.1", true);
        library.digest = sha512("shared library");
        program.role = library.role = productini::PlannedFile::Current;
        productini::UpdatePlan records{{program, library}, {}, {}, {}};
        if (installedChanged)
            QVERIFY(writeFileMode(m_Fx->install("update"), "replaced meanwhile", 0755));

        UpdateSelfUnzipTaskSpecification task(&records, &m_Fx->config, nullptr, 0.4);
        const TaskOutcome outcome = runToEnd(task);
        if (installedChanged) {
            QCOMPARE(outcome.state, int(TaskSpecification::TASK_FAILED));
            QVERIFY(outcome.messages.contains("Signature check failed for " + m_Fx->session("update")));
            QVERIFY(!QFileInfo::exists(m_Fx->session("update")));
            return;
        }
        QCOMPARE(outcome.state, int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(readFile(m_Fx->session("update")), current);
        QCOMPARE(modeOf(m_Fx->session("update")), 0755);
        QCOMPARE(readFile(m_Fx->session("lib/libshared.so.1")), QByteArray("shared library"));
        // No writer's temporary file stays beside it.
        QCOMPARE(QDir(m_Fx->config.m_TempDir).entryList({"update*"}, QDir::Files, QDir::Name), (QStringList{"update", "update.ini"}));
    }

    void unwritableSessionDirectory_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("update.ini cannot be written") << "ini is a directory";
        QTest::newRow("session directory cannot be written") << "in /proc";
    }

    void unwritableSessionDirectory()
    {
        QFETCH(QString, how);
        // Neither can be written even by root.
        if (how == "in /proc")
            m_Fx->config.m_TempDir = "/proc/hrw-no-such-session";
        else
            QVERIFY(QDir().mkpath(m_Fx->session("update.ini")));
        productini::UpdatePlan records;
        UpdateSelfUnzipTaskSpecification task(&records, &m_Fx->config, nullptr, 0.4);
        const TaskOutcome outcome = runToEnd(task);
        // The step's reason, for the failure box; no box of its own.
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(task.reason(), kIniError);
        QCOMPARE(int(outcome.messages.count(kIniError)), 1);
        QCOMPARE(outcome.state, int(TaskSpecification::TASK_FAILED));
    }

    void emptyListStillPreparesTheSession()
    {
        productini::UpdatePlan records{{plainRecord(*m_Fx, "readme.txt", true)}, {}, {}, {}};
        UpdateSelfUnzipTaskSpecification task(&records, &m_Fx->config, nullptr, 0.4);
        const TaskOutcome outcome = runToEnd(task);
        QCOMPARE(outcome.state, int(TaskSpecification::TASK_FINISHED));
        QVERIFY(task.m_SubTasks.isEmpty());
        QVERIFY(QFileInfo::exists(m_Fx->session("update.ini")));
        QVERIFY(QFileInfo::exists(m_Fx->session("translations/update_de.qm")));
    }
};

// Creates a QCoreApplication, which applicationDirPath() in appDir() needs, without requiring a
// display. The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUpdateSelfUnzip)
#include "tst_updateselfunziptaskspecification.moc"
