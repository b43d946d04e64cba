#include "acquisition/downloadfilelisttaskspecification.h"
#include "acquisition/downloadtaskspecification.h"
#include "productini/plannedfile.h"
#include "settings/configuration.h"

#include "httpserver.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>

// Lets a Fault be a column type in the data tables.
Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
// Each line holds the name and its own offset, so different names give different files and a
// misplaced piece is noticed. For "a" the text starts "a:0", "a:4", "a:8", "a:12", each with a
// line break; the last line is cut to reach the exact size.
QByteArray content(const QString &name, int size = 3000)
{
    QByteArray data;
    while (data.size() < size)
        data += name.toUtf8() + ':' + QByteArray::number(data.size()) + '\n';
    return data.left(size);
}

QString sha(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}
} // namespace

class TestDownloadFileList : public QObject
{
    Q_OBJECT

    // One download list against a fresh server; files are served below /base/7/.
    struct Fixture
    {
        Fixture()
        {
            QDir().mkpath(env.root() + "/session");
            config.m_TempDir = env.root() + "/session";
            config.m_Version = 7;
            config.m_Streams = 6;
            config.m_BaseUrl = server.baseUrl() + "base/";
            nam.setProxy(QNetworkProxy::NoProxy);
        }
        ~Fixture() { delete task; }
        // Lists a file and serves it; the listed size is that of the content unless given.
        QString add(const QString &section, const QString &name, const QByteArray &data, qint64 listedSize = -1)
        {
            productini::PlannedFile f;
            f.section = section;
            f.lineKey = f.target = name;
            f.source.name = name;
            f.source.serverPath = section + "/" + name;
            f.source.sessionPath = local(name);
            f.source.digest = sha(data);
            f.source.size = listedSize < 0 ? data.size() : listedSize;
            plan.files.push_back(f);
            const QString path = "/base/7/" + section + "/" + name;
            server.setContent(path, data);
            return path;
        }
        // Lists a patch of name whose fallback is the packed file wholeName, and serves both.
        void addPatch(const QString &name, const QByteArray &patch, const QString &wholeName, const QByteArray &whole)
        {
            add("client", name + ".p._patch_", patch);
            productini::PlannedFile &f = plan.files.back();
            f.lineKey = wholeName;
            f.target = name;
            f.source.production = productini::Production::Patch;
            f.whole.name = wholeName;
            f.whole.serverPath = "client/" + wholeName;
            f.whole.sessionPath = local(wholeName);
            f.whole.digest = sha(whole);
            f.whole.size = whole.size();
            f.whole.production = productini::Production::Unpack;
            server.setContent("/base/7/client/" + wholeName, whole);
        }
        QString local(const QString &name) const { return config.m_TempDir + "/" + name; }
        void execute()
        {
            task = new DownloadFileListTaskSpecification(&plan, &nam, &config, nullptr, 0.4);
            finished.reset(new QSignalSpy(task, &TaskSpecification::finished));
            canceled.reset(new QSignalSpy(task, &TaskSpecification::canceled));
            messages.reset(new QSignalSpy(task, &TaskSpecification::message));
            progress.reset(new QSignalSpy(task, &TaskSpecification::updateProgress));
            task->execute();
        }
        bool ended() const { return finished->count() + canceled->count() > 0; }

        TestEnv env;
        HttpTestServer server;
        QNetworkAccessManager nam;
        Configuration config;
        productini::UpdatePlan plan;
        DownloadFileListTaskSpecification *task = nullptr;
        QScopedPointer<QSignalSpy> finished, canceled, messages, progress;
    };

private slots:
    void initTestCase() { qRegisterMetaType<TaskSpecification *>(); }

    void emptyListFinishesAtOnce()
    {
        Fixture f;
        f.execute();
        // Compared without waiting, which shows that the end comes from within execute().
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(texts(*f.messages), QStringList{"No downloads needed"});
        QCOMPARE(f.progress->last().first().toReal(), 0.4);
        QTest::qWait(50);
        QCOMPARE(f.server.requests().size(), 0);
    }

    // Six streams, ten files: six transfers start, and no seventh while they all run.
    void streamsBoundTheTransfers()
    {
        Fixture f;
        QStringList paths;
        for (int i = 0; i < 10; ++i) {
            paths << f.add("client", QStringLiteral("f%1.bin").arg(i), content(QString::number(i)));
            if (i < 6)
                f.server.setFault(paths.last(), HttpTestServer::Fault::stall(100, 1));
        }
        f.execute();
        QCOMPARE(texts(*f.messages), QStringList{"Downloading files"});
        QTRY_COMPARE(f.server.requests().size(), 6);
        QTest::qWait(300);
        QCOMPARE(f.server.requests().size(), 6);
        // The first six files, in whatever order their parallel connections reach the server.
        QStringList started;
        for (int i = 0; i < 6; ++i)
            started << f.server.requests().at(i).path;
        started.sort();
        QCOMPARE(started, paths.mid(0, 6));

        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        QTRY_VERIFY((done = total = speed = 0, f.task->getDownloadProgress(done, total, speed, downloading), done == 600));
        QCOMPARE(total, quint64(30000));
        QVERIFY(downloading);

        // Ten files of one size: each file task has a tenth, and within it the download all of
        // it (the check reads nothing, and weighs nothing).
        QCOMPARE(f.task->m_SubTasks.size(), 10);
        for (TaskSpecification *t : qAsConst(f.task->m_SubTasks)) {
            QCOMPARE(t->m_Weight, 0.1);
            auto *file = qobject_cast<DownloadFileTaskSpecification *>(t);
            QVERIFY(file);
            if (file->taskState() == TaskSpecification::TASK_RUNNING) {
                QCOMPARE(file->m_SubTasks.size(), 2);
                QCOMPARE(file->m_SubTasks[0]->m_Weight, 1.0);
                QCOMPARE(file->m_SubTasks[1]->m_Weight, 0.0);
            }
        }

        f.server.resumeStalled();
        QTRY_VERIFY(f.ended());
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.server.requests().size(), 10);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(readFile(f.local(QStringLiteral("f%1.bin").arg(i))), content(QString::number(i)));
        QCOMPARE(f.progress->last().first().toReal(), 0.4);
    }

    // The section is the server's directory; locally the file lies under its own name.
    void sectionIsTheServerDirectory()
    {
        Fixture f;
        const QString x = f.add("client", "plugins/libx.so", content("x"));
        const QString y = f.add("client", "plugins/liby.so", content("y"));
        const QString z = f.add("extra", "z.bin", content("z"));
        f.execute();
        QTRY_VERIFY(f.ended());
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(x, QString("/base/7/client/plugins/libx.so"));
        QCOMPARE(f.server.requestCount(x), 1);
        QCOMPARE(f.server.requestCount(y), 1);
        QCOMPARE(f.server.requestCount(z), 1);
        QCOMPARE(readFile(f.local("plugins/libx.so")), content("x"));
        QCOMPARE(readFile(f.local("plugins/liby.so")), content("y"));
        QCOMPARE(readFile(f.local("z.bin")), content("z"));
        // A directory named after the section would mean that the server's layout had leaked into
        // the local one.
        QVERIFY(!QFileInfo::exists(f.local("client")));
    }

    // Bytes that do not match are never kept: fetched again, and given up on like any failed
    // transfer. More bytes than listed stop the transfer at once.
    void badBytes_data()
    {
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<qint64>("listedSize"); // -1: the content's size
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("reason"); // %1 the local path
        QTest::addColumn<QString>("told");   // why, in the list's reason when it fails
        using F = HttpTestServer::Fault;
        QTest::newRow("wrong bytes once") << F::corrupted(1) << qint64(-1) << 2 << true << "Signature check failed for %1"
                                          << "";
        QTest::newRow("wrong bytes always") << F::corrupted() << qint64(-1) << 5 << false
                                            << "Signature check failed for %1"
                                            << "what arrived does not match the release's digest";
        QTest::newRow("shorter than listed") << F::cut(1000) << qint64(-1) << 5 << false << QString()
                                             << "the connection closed before the reply was complete";
        QTest::newRow("longer than listed") << F() << qint64(2000) << 5 << false
                                            << "client/a.bin is larger than 2000 bytes"
                                            << "the server sent more than the 2000 bytes listed";
        QTest::newRow("endless") << F::endlessBody() << qint64(-1) << 5 << false
                                 << "client/a.bin is larger than 3000 bytes"
                                 << "the server sent more than the 3000 bytes listed";
        QTest::newRow("endless once") << F::endlessBody(1) << qint64(-1) << 2 << true
                                      << "client/a.bin is larger than 3000 bytes" << "";
    }

    void badBytes()
    {
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(qint64, listedSize);
        QFETCH(int, requests);
        QFETCH(bool, succeeds);
        QFETCH(QString, reason);
        QFETCH(QString, told);
        Fixture f;
        const QString path = f.add("client", "a.bin", content("a"), listedSize);
        f.add("client", "b.bin", content("b"));
        f.server.setFault(path, fault);
        // Each attempt from zero, as from a server without ranges: a cut-off transfer would
        // otherwise be continued to the end (the download task's tests cover that).
        f.server.setRangesHonoured(false);
        f.execute();
        QTRY_VERIFY_WITH_TIMEOUT(f.ended(), 20000);
        QCOMPARE(f.server.requestCount(path), requests);
        QCOMPARE(f.finished->count(), succeeds ? 1 : 0);
        QCOMPARE(f.task->taskState(), int(succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        const QStringList messages = texts(*f.messages);
        if (!reason.isEmpty())
            QCOMPARE(messages.count(QString(reason).replace("%1", f.local("a.bin"))), requests - (succeeds ? 1 : 0));
        // The list fails with the reason its failed download gave, said once: the file by the
        // name the user knows, and why its last attempt failed.
        const QString failed = "Could not download a.bin: " + told;
        QCOMPARE(f.task->reason(), succeeds ? QString() : failed);
        QCOMPARE(messages.count(failed), succeeds ? 0 : 1);
        if (succeeds)
            QCOMPARE(readFile(f.local("a.bin")), content("a"));
        else
            QVERIFY(!QFileInfo::exists(f.local("a.bin")));
        // The check after the download never sees a file it must refuse.
        QVERIFY(!messages.contains("Signature check failed for " + f.local("b.bin")));
    }

    // A patch that cannot be had gives way to the whole file of its line, in the same list:
    // only when that fails too does the list fail. A file without a fallback fails as before.
    void patchFallsBackToTheWholeFile_data()
    {
        QTest::addColumn<HttpTestServer::Fault>("patchFault");
        QTest::addColumn<HttpTestServer::Fault>("wholeFault");
        QTest::addColumn<int>("patchRequests");
        QTest::addColumn<int>("wholeRequests");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("why"); // in the fallback line; empty: no fallback
        using F = HttpTestServer::Fault;
        const QString patch = "client/lib/x.so.p._patch_";
        QTest::newRow("patch served") << F() << F() << 1 << 0 << true << QString();
        QTest::newRow("patch missing") << F::withStatus(404) << F() << 5 << 1 << true << patch + " returned 404";
        QTest::newRow("patch refused") << F::withStatus(403) << F() << 5 << 1 << true << patch + " returned 403";
        QTest::newRow("patch damaged") << F::corrupted() << F() << 5 << 1 << true
                                       << "Signature check failed for %1/lib/x.so.p._patch_";
        QTest::newRow("patch damaged once: no fallback") << F::corrupted(1) << F() << 2 << 0 << true << QString();
        QTest::newRow("the whole file missing too") << F::withStatus(404) << F::withStatus(404) << 5 << 5 << false
                                                    << patch + " returned 404";
    }

    void patchFallsBackToTheWholeFile()
    {
        QFETCH(HttpTestServer::Fault, patchFault);
        QFETCH(HttpTestServer::Fault, wholeFault);
        QFETCH(int, patchRequests);
        QFETCH(int, wholeRequests);
        QFETCH(bool, succeeds);
        QFETCH(QString, why);
        Fixture f;
        f.addPatch("lib/x.so", content("patch"), "packed/x.so._lzma2_", content("whole", 5000));
        f.add("client", "b.bin", content("b"));
        const QString patchPath = "/base/7/client/lib/x.so.p._patch_";
        const QString wholePath = "/base/7/client/packed/x.so._lzma2_";
        f.server.setFault(patchPath, patchFault);
        f.server.setFault(wholePath, wholeFault);
        f.server.setRangesHonoured(false);
        f.execute();
        QTRY_VERIFY_WITH_TIMEOUT(f.ended(), 20000);
        QCOMPARE(f.server.requestCount(patchPath), patchRequests);
        QCOMPARE(f.server.requestCount(wholePath), wholeRequests);
        QCOMPARE(f.task->taskState(), int(succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        const productini::PlannedFile &file = f.plan.files.front();
        const QStringList fellBack = texts(*f.messages).filter("cannot be used");
        if (why.isEmpty()) {
            QCOMPARE(fellBack, QStringList());
            QCOMPARE(file.source.production, productini::Production::Patch);
            QCOMPARE(readFile(f.local("lib/x.so.p._patch_")), content("patch"));
            QVERIFY(!QFileInfo::exists(f.local("packed/x.so._lzma2_")));
            return;
        }
        // Said once, naming the file, the patch, why, and what comes instead.
        QCOMPARE(fellBack, QStringList{"The patch client/lib/x.so.p._patch_ for lib/x.so cannot be used ("
                                       + QString(why).replace("%1", f.config.m_TempDir)
                                       + "); fetching the whole file client/packed/x.so._lzma2_ instead"});
        // The plan's file now is the whole file, for every later step; nothing of the patch is left.
        QCOMPARE(file.source.production, productini::Production::Unpack);
        QCOMPARE(file.source.serverPath, QString("client/packed/x.so._lzma2_"));
        QVERIFY(!file.canFallBack());
        QVERIFY(!QFileInfo::exists(f.local("lib/x.so.p._patch_")));
        QVERIFY(!QFileInfo::exists(DownloadTaskSpecification::partialPath(f.local("lib/x.so.p._patch_"))));
        if (succeeds) {
            QCOMPARE(readFile(f.local("packed/x.so._lzma2_")), content("whole", 5000));
            // The byte figures follow the file: the whole file's size now counts.
            quint64 done = 0, total = 0, speed = 0;
            bool downloading = false;
            f.task->getDownloadProgress(done, total, speed, downloading);
            QCOMPARE(total, quint64(5000 + 3000));
        } else {
            QVERIFY2(f.task->reason().startsWith("Could not download lib/x.so: the server answered 404 for http://"),
                     qPrintable(f.task->reason()));
            QVERIFY(!QFileInfo::exists(f.local("packed/x.so._lzma2_")));
        }
        QCOMPARE(readFile(f.local("b.bin")), content("b"));
    }

    // A patch whose transfer is stopped because another file of the list failed does not
    // fall back: the list has failed, and nothing more is fetched.
    void abortedPatchDoesNotFallBack()
    {
        Fixture f;
        f.addPatch("lib/x.so", content("patch"), "x.so._lzma2_", content("whole", 5000));
        const QString patchPath = "/base/7/client/lib/x.so.p._patch_";
        const QString failing = f.add("client", "b.bin", content("b"));
        f.server.setFault(patchPath, HttpTestServer::Fault::stall(100));
        f.server.setFault(failing, HttpTestServer::Fault::withStatus(404));
        f.execute();
        QTRY_VERIFY_WITH_TIMEOUT(f.ended(), 20000);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        QVERIFY2(f.task->reason().startsWith("Could not download b.bin: the server answered 404 for http://"),
                 qPrintable(f.task->reason()));
        QCOMPARE(texts(*f.messages).filter("cannot be used"), QStringList());
        QTest::qWait(100);
        QCOMPARE(f.server.requestCount("/base/7/client/x.so._lzma2_"), 0);
        QCOMPARE(f.plan.files.front().source.production, productini::Production::Patch);
        QVERIFY(f.plan.files.front().canFallBack());
    }

    // The check after a download reads nothing again: it takes the digest hashed as the bytes
    // arrived, and refuses (and removes) a file that is no longer the one the download put
    // there.
    void checkAfterTheDownload_data()
    {
        QTest::addColumn<QString>("change"); // what happens to the file between the two steps
        QTest::addColumn<bool>("passes");
        QTest::newRow("untouched") << "" << true;
        QTest::newRow("grown") << "append" << false;
        QTest::newRow("replaced by another file") << "replace" << false;
        QTest::newRow("rewritten with another time") << "touch" << false;
        QTest::newRow("removed") << "remove" << false;
    }

    void checkAfterTheDownload()
    {
        QFETCH(QString, change);
        QFETCH(bool, passes);
        Fixture f;
        f.add("client", "a.bin", content("a"));
        DownloadFileTaskSpecification task(&f.plan.files.front(), &f.nam, &f.config, nullptr, 1.0);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.m_SubTasks.size(), 2);
        const QString local = f.local("a.bin");
        // The check starts from the event loop, after the download's end has been heard.
        connect(task.m_SubTasks[0], &TaskSpecification::finished, this, [&] {
            if (change == "append") {
                QFile file(local);
                QVERIFY(file.open(QIODevice::Append));
                file.write("x");
            } else if (change == "replace") {
                QVERIFY(writeFile(local + ".other", content("a")));
                QVERIFY(::rename(QFile::encodeName(local + ".other").constData(), QFile::encodeName(local).constData()) == 0);
            } else if (change == "touch") {
                QFile file(local);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
            } else if (change == "remove") {
                QVERIFY(QFile::remove(local));
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + canceled.count() > 0, 20000);
        QCOMPARE(task.taskState(), int(passes ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QCOMPARE(task.m_SubTasks[0]->taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(texts(messages).contains("Signature check failed for " + local), !passes);
        QCOMPARE(QFileInfo::exists(local), passes);
        if (passes)
            QCOMPARE(readFile(local), content("a"));
        QCOMPARE(f.server.requestCount("/base/7/client/a.bin"), 1);
    }

    void directoryThatCannotBeMadeFailsFirst()
    {
        Fixture f;
        f.add("client", "ok.bin", content("ok"));
        f.add("client", "blocked/x.bin", content("x"));
        // A plain file already has the name of the needed directory, so creating the directory
        // fails whatever the user's rights are.
        QVERIFY(writeFile(f.local("blocked"), "a file where the directory should be"));
        f.execute();
        // ok.bin is listed first and could be fetched, yet the server sees no request below: the
        // directories are made before any transfer starts.
        QCOMPARE(f.canceled->count(), 1);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        // The message holds the resolved path, so the expected text is built from the canonical
        // form; the two differ when the temporary directory is reached through a link.
        QCOMPARE(texts(*f.messages),
                 QStringList{"Could not create dir " + QDir(f.config.m_TempDir).canonicalPath() + "/blocked"});
        QTest::qWait(100);
        QCOMPARE(f.server.requests().size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDownloadFileList)
#include "tst_downloadfilelisttaskspecification.moc"
