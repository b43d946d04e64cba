#include "installation/enginelog.h"
#include "installation/installer.h"
#include "installation/installjournal.h"
#include "installation/producedfile.h"
#include "installation/producefiletaskspecification.h"

#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "delta/common/checksum.h"

#include "installfixture.h"
#include "messagecapture.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QDir>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

namespace {

// The QByteArray constructor copies the bytes, so the result stays valid after the sink is gone;
// varints() relies on this.
QByteArray bytesOf(const delta::ByteSink &sink)
{
    return QByteArray(reinterpret_cast<const char *>(sink.data()), int(sink.length()));
}

// Encodes the values one after another, as the fields of a patch header follow each other.
QByteArray varints(std::initializer_list<uint32_t> values)
{
    delta::ByteSink sink;
    for (uint32_t v : values)
        sink.WriteVarint(v);
    return bytesOf(sink);
}

uint32_t checksumOf(const QByteArray &bytes)
{
    return delta::Checksum(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
}

// The patch with its first varint (the magic, C3 DE D5 03) or its second (the version,
// 88 B7 CB 09) one lower or higher.
QByteArray bent(QByteArray patch, int at, int by)
{
    // The first byte of a varint carries the lowest seven bits, so a step of one here changes the
    // value by one as long as it does not carry. C3 to C4 turns the magic 7696195 into 7696196,
    // and 88 to 87 at offset 4 turns the version 20110216 into 20110215. The patch is taken by
    // value, so the caller's bytes stay as they are.
    patch[at] = char(patch[at] + by);
    return patch;
}

QStringList journal(const Installer &j)
{
    QStringList result;
    for (const RollbackData &e : j.entries())
        result << QString::number(e.m_Op) + QLatin1Char(' ') + e.m_Path;
    return result;
}

// Differs from the new content, so a destination that was touched by mistake is noticed.
const QByteArray kInstalled("installed file, left alone on failure");
const QByteArray kContent = QByteArray("the new content of the file\n").repeated(40);

} // namespace

class TestUnpackPatchTasks : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_Env.reset(new TestEnv);
        QVERIFY(m_Env->isValid());
        m_Root = m_Env->root() + QStringLiteral("/install");
        m_Session = m_Env->root() + QStringLiteral("/session");
        QVERIFY(QDir().mkpath(m_Root));
        QVERIFY(QDir().mkpath(m_Session));
    }
    // A job still running on the pool could otherwise work on the paths of this test while the
    // next init() replaces the environment.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void unpack_data()
    {
        QTest::addColumn<QString>("task");       // "lzma2" or "zip"
        QTest::addColumn<QByteArray>("source");  // the downloaded file; "<missing>" for none
        QTest::addColumn<bool>("installed");     // whether the destination exists beforehand
        QTest::addColumn<QString>("destination"); // relative to the installation
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("result"); // the destination afterwards when ok

        const QByteArray missing("<missing>");
        QByteArray badChecksum = packed(kContent);
        // Flips one bit of the stored checksum and leaves the rest alone, so the failure must be
        // reported as "crc mismatch".
        badChecksum[4] = char(badChecksum[4] ^ 1);
        const QByteArray gz = gzipped(kContent);
        const QByteArray truncated = gz.left(gz.size() / 2);
        // A gzip stream ends with eight bytes, a CRC and then the length. Dropping four loses the
        // length while the compressed data is still complete, and that must already count as a
        // failure.
        const QByteArray noTrailer = gz.left(gz.size() - 4);

        QTest::newRow("lzma2") << "lzma2" << packed(kContent) << false << "f" << true << kContent;
        QTest::newRow("lzma2 over the installed file") << "lzma2" << packed(kContent) << true << "f" << true
                                                       << kContent;
        // Empty content is a valid result: the installed file is replaced by an empty one.
        QTest::newRow("lzma2 empty file") << "lzma2" << packed(QByteArray()) << true << "f" << true << QByteArray();
        QTest::newRow("lzma2 changed checksum") << "lzma2" << badChecksum << true << "f" << false << QByteArray();
        QTest::newRow("lzma2 changed checksum, nothing installed") << "lzma2" << badChecksum << false << "f" << false
                                                                   << QByteArray();
        QTest::newRow("lzma2 not packed") << "lzma2" << kContent << true << "f" << false << QByteArray();
        QTest::newRow("lzma2 missing source") << "lzma2" << missing << true << "f" << false << QByteArray();
        // The tasks do not create the destination's directory, so a missing one is a failure.
        QTest::newRow("lzma2 into a missing directory") << "lzma2" << packed(kContent) << false << "no/f" << false
                                                        << QByteArray();

        QTest::newRow("gzip") << "zip" << gz << false << "f" << true << kContent;
        QTest::newRow("gzip over the installed file") << "zip" << gz << true << "f" << true << kContent;
        QTest::newRow("gzip of nothing") << "zip" << gzipped(QByteArray()) << true << "f" << true << QByteArray();
        // A download of zero bytes is accepted and gives an empty file, whereas a gzip stream that
        // breaks off is an error.
        QTest::newRow("gzip empty file") << "zip" << QByteArray() << true << "f" << true << QByteArray();
        // Unlike the lzma2 task, which rejects unpacked input, this one copies it unchanged.
        QTest::newRow("not gzip at all is copied") << "zip" << kContent << true << "f" << true << kContent;
        QTest::newRow("gzip truncated") << "zip" << truncated << true << "f" << false << QByteArray();
        QTest::newRow("gzip truncated, nothing installed") << "zip" << truncated << false << "f" << false
                                                           << QByteArray();
        QTest::newRow("gzip without its trailer") << "zip" << noTrailer << true << "f" << false << QByteArray();
        // The fixed part of a gzip header is ten bytes, so the input is still recognised as gzip
        // and fails only in its compressed data, instead of being copied.
        QTest::newRow("gzip corrupt") << "zip" << gz.left(12) + QByteArray(40, 'x') << true << "f" << false
                                      << QByteArray();
        QTest::newRow("gzip missing source") << "zip" << missing << true << "f" << false << QByteArray();
        QTest::newRow("gzip missing source, nothing installed") << "zip" << missing << false << "f" << false
                                                                << QByteArray();
        QTest::newRow("gzip into a missing directory") << "zip" << gz << false << "no/f" << false << QByteArray();
    }

    // Success journals exactly one FILE_CREATE and says nothing; failure emits the task's
    // message, journals nothing and leaves the destination as it was, with no file beside it.
    void unpack()
    {
        QFETCH(QString, task);
        QFETCH(QByteArray, source);
        QFETCH(bool, installed);
        QFETCH(QString, destination);
        QFETCH(bool, ok);
        QFETCH(QByteArray, result);
        const QString src = m_Session + "/download", dst = m_Root + '/' + destination;
        if (source != "<missing>")
            QVERIFY(writeFile(src, source));
        if (installed)
            QVERIFY(writeFile(dst, kInstalled));
        const QStringList untouched = QDir(m_Root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        Installer list;
        QVERIFY(list.begin(m_Root));
        QVERIFY(list.makeDirectory(m_Root + "/earlier"));

        auto file = std::make_shared<ProducedFile>(dst);
        const Production production = task == "lzma2" ? Production::Unpack : Production::Gunzip;
        ProduceFileTaskSpecification spec(production, src, QString(), file, &list, nullptr, 0.5);
        const QString expectedMessage = (task == "lzma2" ? "Could not unpack '" : "Could not unzip '") + src
                                        + "' to '" + file->path() + "'";
        QCOMPARE(spec.m_ErrorMessage, expectedMessage);
        QSignalSpy messages(&spec, &TaskSpecification::message);
        MessageCapture capture;
        QCOMPARE(runToEnd(spec).state == TaskSpecification::TASK_FINISHED, ok);

        QCOMPARE(spec.taskState(), int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        // Announced before the work began, whatever came of it.
        QCOMPARE(journal(list), (QStringList{QString::number(DIR_CREATE) + ' ' + m_Root + "/earlier",
                                             QString::number(FILE_CREATE) + ' ' + file->path()}));
        // The installed file is the installer's to replace, never the writer's.
        QCOMPARE(QFileInfo::exists(dst), installed);
        if (installed)
            QCOMPARE(readFile(dst), kInstalled);
        QCOMPARE(file->isFinished(), ok);
        if (ok) {
            QCOMPARE(texts(messages), QStringList());
            QCOMPARE(readFile(file->path()), result);
            QCOMPARE(file->size(), qint64(result.size()));
            QCOMPARE(file->digest(), sha512(result));
        } else {
            // For a packed file the engine's reasons come first, in the details and the log.
            const QStringList said = texts(messages);
            QCOMPARE(said.last(), expectedMessage);
            if (task == "lzma2") {
                QCOMPARE(said.size(), 2);
                const QString why = "Unpacking '" + file->path() + "' failed: STATUS_FAILED";
                QVERIFY2(said.first().startsWith(why), qPrintable(said.first()));
                QVERIFY2(capture.texts().filter("Delta engine:").size() > 0, qPrintable(capture.texts().join('\n')));
                if (QByteArray(QTest::currentDataTag()).contains("changed checksum")) {
                    QCOMPARE(said.first(), why + ": crc mismatch");
                    QVERIFY2(capture.texts().contains(why + ": crc mismatch"),
                             qPrintable(capture.texts().join('\n')));
                }
            } else {
                QCOMPARE(said.size(), 1);
            }
        }
        const QString line = QStringLiteral("Produced \"%1\" from \"%2\" \"\" %3").arg(file->path(), src, ok ? "true" : "false");
        QVERIFY2(capture.texts().contains(line), qPrintable(capture.texts().join('\n')));
        // Undone with the step: nothing of it stays beside the installed file.
        QVERIFY(list.rollBack());
        QCOMPARE(QDir(m_Root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), untouched);
        if (QFileInfo::exists(src))
            QCOMPARE(readFile(src), source);
    }

    void patch_data()
    {
        QTest::addColumn<QByteArray>("patch"); // "<missing>" for none
        QTest::addColumn<QByteArray>("base");  // the old file the patch is applied to
        QTest::addColumn<QString>("destination");
        // The number the engine returns: 1 is success, and failureText_data() below gives the
        // names of the others.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("statusText"); // the extra debug line, "" for none

        const QByteArray base = QByteArray("the old content of the file\n").repeated(40);
        const QByteArray good = patchBetween(base, kContent);
        QByteArray changedBase = base;
        // Changes one letter and keeps the length, so the patch itself is intact but the old file
        // no longer has the checksum recorded in it, which gives status 8.
        changedBase[100] = 'X';
        // A complete header without a body: magic, version, checksum of the old file, checksum of
        // the new one. The two rows using it pass the magic and version checks and fail further
        // on.
        const QByteArray header = varints({delta::kEnsemblePatchMagic, delta::kEnsemblePatchVersion, checksumOf(base),
                                           checksumOf(kContent)});

        QTest::newRow("applied") << good << base << "f" << 1 << "";
        QTest::newRow("not a patch") << kContent << base << "f" << 5 << "Not a delta patch";
        QTest::newRow("magic 7696196") << bent(good, 0, 1) << base << "f" << 5 << "Not a delta patch";
        QTest::newRow("version 20110215") << bent(good, 4, -1) << base << "f" << 6 << "Wrong version patch";
        QTest::newRow("ends after the target checksum") << header << base << "f" << 7 << "Corrupt patch";
        // A number and some text follow the header, so reading gets past it and fails in the
        // compressed body with 20, not with 7.
        QTest::newRow("body not compressed") << header + varints({100}) + "not an lzma2 block" << base << "f" << 20
                                             << "Stream error (likely out of memory or disk space)";
        // Status 8 has no explanatory text, so no extra line is expected in the log; the same
        // holds for 3 and 4 below.
        QTest::newRow("changed base") << good << changedBase << "f" << 8 << "";
        QTest::newRow("missing patch") << QByteArray("<missing>") << base << "f" << 3 << "";
        QTest::newRow("into a missing directory") << good << base << "no/f" << 4 << "";
    }

    // The debug lines tell the status; the task fails with its message and leaves the
    // installed file alone unless the patch applied.
    void patch()
    {
        QFETCH(QByteArray, patch);
        QFETCH(QByteArray, base);
        QFETCH(QString, destination);
        QFETCH(int, status);
        QFETCH(QString, statusText);
        const bool ok = status == 1;
        const QString old = m_Session + "/f_old", patchPath = m_Session + "/f_patch", dst = m_Root + '/' + destination;
        QVERIFY(writeFile(old, base));
        if (patch != "<missing>")
            QVERIFY(writeFile(patchPath, patch));
        const bool installed = !destination.contains('/');
        if (installed)
            QVERIFY(writeFile(dst, kInstalled));

        Installer list;
        QVERIFY(list.begin(m_Root));
        MessageCapture capture;
        auto file = std::make_shared<ProducedFile>(dst);
        ProduceFileTaskSpecification task(Production::Patch, old, patchPath, file, &list, nullptr, 1.0);
        QCOMPARE(task.m_ErrorMessage, "Could not patch '" + old + "' to '" + file->path() + "'");
        QCOMPARE(task.m_Patch, patchPath);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QCOMPARE(runToEnd(task).state == TaskSpecification::TASK_FINISHED, ok);

        // The updater's own lines, in order; the engine's records may come between them, and
        // a failure ends with the file, the status's name and the engine's reasons.
        QStringList expected{
            QStringLiteral("ApplyEnsemblePatch status = %1 \"%2\" \"%3\" \"%4\"").arg(status).arg(old, patchPath, file->path())};
        if (!statusText.isEmpty())
            expected << statusText;
        if (status == delta::STATUS_FILE_IO_FAILED)
            expected << QStringLiteral("Writing \"%1\" failed: \"%2\"").arg(file->path(), file->error());
        expected << QStringLiteral("Produced \"%1\" from \"%2\" \"%3\" %4").arg(file->path(), old, patchPath, ok ? "true" : "false");
        const QString why = "Patching '" + file->path() + "' failed: " + describe(delta::Outcome{status, std::string()});
        QStringList own, failures;
        for (const QString &line : capture.texts()) {
            if (line.startsWith("Patching '"))
                failures << line;
            else if (!line.startsWith("Delta engine:"))
                own << line;
        }
        QCOMPARE(own, expected);
        QCOMPARE(failures.size(), ok ? 0 : 1);
        if (!ok) {
            QVERIFY2(failures.first().startsWith(why), qPrintable(failures.first()));
        }

        QCOMPARE(journal(list), QStringList{QString::number(FILE_CREATE) + ' ' + file->path()});
        QCOMPARE(QFileInfo::exists(dst), installed);
        if (installed)
            QCOMPARE(readFile(dst), kInstalled);
        if (ok) {
            QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
            QCOMPARE(texts(messages), QStringList());
            QCOMPARE(readFile(file->path()), kContent);
            QCOMPARE(file->digest(), sha512(kContent));
        } else {
            QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FAILED));
            // Which file and why, then the step's message.
            const QStringList said = texts(messages);
            QCOMPARE(said.size(), 2);
            QVERIFY2(said.first().startsWith(why), qPrintable(said.first() + " / " + why));
            QCOMPARE(said.last(), task.m_ErrorMessage);
            // A patch that never got past its checks made no file at all.
            QCOMPARE(QFileInfo::exists(file->path()), false);
        }
        QCOMPARE(QDir(m_Root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (ok ? QStringList{"_new_f"} : QStringList{}) + (installed ? QStringList{"f"} : QStringList{})
                     + QStringList{"update.journal"});
        QCOMPARE(readFile(old), base);
    }

    // The engine's one table: its name for every status, and the text the updater shows
    // beside it for those that have one.
    void failureText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "STATUS_OK";
        QTest::newRow("2") << 2 << "STATUS_FAILED";
        QTest::newRow("3") << 3 << "STATUS_PATCH_OPEN_FAILED";
        QTest::newRow("4") << 4 << "STATUS_FILE_IO_FAILED";
        QTest::newRow("5") << 5 << "STATUS_BAD_MAGIC (Not a delta patch)";
        QTest::newRow("6") << 6 << "STATUS_BAD_VERSION (Wrong version patch)";
        QTest::newRow("7") << 7 << "STATUS_BAD_HEADER (Corrupt patch)";
        QTest::newRow("8") << 8 << "STATUS_BAD_CHECKSUM";
        QTest::newRow("12") << 12 << "STATUS_BAD_ELEMENT_RANGE";
        QTest::newRow("20") << 20 << "STATUS_STREAM_ERROR (Stream error (likely out of memory or disk space))";
        QTest::newRow("21") << 21 << "STATUS_TRAILING_DATA";
        QTest::newRow("23") << 23 << "STATUS_PROGRAM_UNREADABLE";
        QTest::newRow("24") << 24 << "STATUS_UNKNOWN_EXECUTABLE";
        QTest::newRow("25") << 25 << "STATUS_DISASSEMBLY_FAILED (Disassembly failed (could be because of memory issues))";
        QTest::newRow("26") << 26 << "STATUS_ASSEMBLY_FAILED";
        QTest::newRow("28") << 28 << "STATUS_LABEL_TRIM_FAILED";
        // Numbers outside the engine's table, zero and negative ones included, get a fixed name
        // instead of failing.
        QTest::newRow("0") << 0 << "STATUS_UNKNOWN";
        QTest::newRow("-1") << -1 << "STATUS_UNKNOWN";
    }

    void failureText()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QCOMPARE(describe(delta::Outcome{status, std::string()}), text);
        QCOMPARE(describe(delta::Outcome{status, "a; b"}), text + ": a; b");
    }

private:
    QScopedPointer<TestEnv> m_Env;
    QString m_Root;
    QString m_Session;
};

QTEST_GUILESS_MAIN(TestUnpackPatchTasks)
#include "tst_unpackpatchtasks.moc"
