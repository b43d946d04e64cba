/*
 * Compares Sha512 with Qt's own SHA-512 on generated data, fed in pieces, in one call and from a
 * file. It also checks that sha512OfFile() fails on a missing path and on a directory.
 */
#include "signing/sha512.h"

#include "testenv.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {
QByteArray data(int size)
{
    QByteArray d(size, Qt::Uninitialized);
    // The i / 7 term makes neighbouring 128-byte blocks differ, so a skipped or repeated block
    // shows. For i = 7: 917 + 1 = 918, stored as 0x96.
    for (int i = 0; i < size; ++i)
        d[i] = char((i * 131 + i / 7) & 0xff);
    return d;
}

QString reference(const QByteArray &d)
{
    return QString::fromLatin1(QCryptographicHash::hash(d, QCryptographicHash::Sha512).toHex());
}
} // namespace

class TestSha512 : public QObject
{
    Q_OBJECT
private slots:
    // Sizes around the 128-byte block and the padding limit, and one beyond the file reader's piece.
    void matchesQtsDigest_data()
    {
        QTest::addColumn<int>("size");
        // 111 bytes plus the 0x80 byte and the 16-byte length fill one block exactly; 112 need a
        // second.
        for (int size : {0, 1, 111, 112, 127, 128, 129, 1000, (1 << 20) + 3})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }

    void matchesQtsDigest()
    {
        QFETCH(int, size);
        const QByteArray d = data(size);
        Sha512 pieces;
        // Pieces of 100 bytes straddle the block boundaries; size 0 adds nothing at all.
        for (int at = 0; at < size; at += 100)
            pieces.addData(d.constData() + at, qMin(100, size - at));
        QCOMPARE(pieces.hexResult(), reference(d));
        pieces.reset();
        pieces.addData(d.constData(), size);
        QCOMPARE(pieces.hexResult(), reference(d));

        TestEnv env;
        QVERIFY(writeFile(env.root() + "/f", d));
        QString hex;
        qint64 reported = 0;
        QVERIFY(sha512OfFile(env.root() + "/f", &hex, [&](qint64 n) { reported += n; }));
        QCOMPARE(hex, reference(d));
        // The callback gets increments, which must add up to the size.
        QCOMPARE(reported, qint64(size));
    }

    void unreadableFile()
    {
        TestEnv env;
        // Starts non-empty to prove that a failure clears it.
        QString hex = "left over";
        QVERIFY(!sha512OfFile(env.root() + "/missing", &hex));
        QVERIFY(hex.isEmpty());
        QVERIFY(!sha512OfFile(env.root(), &hex));
        QVERIFY(hex.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSha512)
#include "tst_sha512.moc"
