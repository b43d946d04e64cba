// The product ini's reader reads what QSettings reads, and refuses what QSettings reads in ways
// of its own.
#include "productini/inifile.h"

#include "testenv.h"

#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

namespace {

// Keeps the type visible in the text, so a list holding one "a" shows as "[a]" and never compares
// equal to the plain string "a".
QString show(const QVariant &v)
{
    // Lists must be taken out first: QVariant's own toString() gives an empty string for a list of
    // several items, which would hide any difference.
    if (v.type() == QVariant::StringList)
        return "[" + v.toStringList().join("|") + "]";
    if (v.type() == QVariant::ByteArray)
        return "bytes:" + QString::fromLatin1(v.toByteArray());
    // An invalid value would also turn into an empty string; the marker keeps it apart from a key
    // that is present but empty.
    return v.isValid() ? v.toString() : QString("<invalid>");
}

// "section/key=value" per key, in the order the reader lists them.
QStringList dump(const IniFile &ini)
{
    QStringList out;
    for (const QString &g : ini.sections()) {
        const QMap<QString, QVariant> keys = ini.section(g);
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            out << g + "/" + it.key() + "=" + show(it.value());
    }
    return out;
}

// Gives QSettings' view of a file in the same form as dump(), so the two lists can be compared
// directly, order included. Only keys inside a group are listed, since the walk starts from
// childGroups().
QStringList dumpSettings(const QString &path)
{
    QSettings s(path, QSettings::IniFormat);
    QStringList out;
    for (const QString &g : s.childGroups()) {
        s.beginGroup(g);
        // allKeys() descends into subgroups, so a key such as "sub/a" is listed whole under its
        // section.
        for (const QString &k : s.allKeys())
            out << g + "/" + k + "=" + show(s.value(k));
        s.endGroup();
    }
    return out;
}

// Yields 1 to maxLength characters, never an empty string; maxLength must be positive. With wide
// set, about one character in eight comes from U+0080 to U+307F, which stays below the surrogates.
QString randomText(QRandomGenerator &rng, int maxLength, bool wide)
{
    // Mostly characters that mean something in an ini file or its escapes. The array ends in a
    // NUL, which the "- 1" below keeps from being drawn.
    static const char alphabet[] = "[]=;\"\\,%U0123456789abfntxAF @()\n\r\t/#'?kv:._-";
    QString s;
    const int length = 1 + rng.bounded(maxLength);
    for (int i = 0; i < length; ++i) {
        if (wide && rng.bounded(8) == 0)
            s += QChar(ushort(0x80 + rng.bounded(0x3000)));
        else
            s += QLatin1Char(alphabet[rng.bounded(int(sizeof alphabet - 1))]);
    }
    return s;
}

} // namespace

class TestIniFile : public QObject
{
    Q_OBJECT
private slots:
    void reads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("file lines") << QByteArray("[client]\nhrwclient=ab::12\nlib.so._lzma2_=cd::3::ef::9::lib.so\n")
                                    << QStringList{"client/hrwclient=ab::12", "client/lib.so._lzma2_=cd::3::ef::9::lib.so"};
        // The second b replaces the first, and a is listed before it although it comes later in
        // the text.
        QTest::newRow("sorted, last wins") << QByteArray("[s]\nb=1\na=2\nb=3\n") << QStringList{"s/a=2", "s/b=3"};
        // The two [z] parts merge into one section, so j=3 and k=1 both survive.
        QTest::newRow("sections sorted, repeated")
            << QByteArray("[z]\nk=1\n[a]\nk=2\n[z]\nj=3\n") << QStringList{"a/k=2", "z/j=3", "z/k=1"};
        // A backslash in a key reads as the separator "/", while %20, %23 and %U00e9 decode to a
        // space, "#" and "é".
        QTest::newRow("escaped names") << QByteArray("[d%20x]\nsub\\a%23b%U00e9=v\n")
                                       << QStringList{QString("d x/sub/a#b\u00e9=v")};
        // Commas outside quotes split the value into a list; the quoted one in "b,c" stays, as do
        // quoted outer spaces.
        QTest::newRow("lists and quotes")
            << QByteArray("[s]\ncmd=linux32::win32, a::\"b,c\", optional\nq=\" padded \"\n")
            << QStringList{"s/cmd=[linux32::win32|a::b,c|optional]", "s/q= padded "};
        // The text holds \x41 (hexadecimal) and \101 (octal, 64 + 1 = 65), so both become "A".
        QTest::newRow("escapes") << QByteArray("[s]\nk=\"a\\tb\\x41\\101\\\\\"\n") << QStringList{"s/k=a\tbAA\\"};
        QTest::newRow("continuation") << QByteArray("[s]\nk=ab\\\ncd\nj=1\n") << QStringList{"s/j=1", "s/k=abcd"};
        QTest::newRow("comments and blanks")
            << QByteArray("; top\n\n[s] ; here\n  k = v ; tail\n;x=1\n") << QStringList{"s/k=v"};
        QTest::newRow("a leading @") << QByteArray("[s]\nk=@@x\nl=@@y, z\n") << QStringList{"s/k=@x", "s/l=[@y|z]"};
        QTest::newRow("byte array") << QByteArray("[s]\nk=@ByteArray(xy)\n") << QStringList{"s/k=bytes:xy"};
        QTest::newRow("CRLF and BOM") << QByteArray("\xef\xbb\xbf[s]\r\nk=v\r\n") << QStringList{"s/k=v"};
        QTest::newRow("a line without =") << QByteArray("[s]\njunk\nk=v\n") << QStringList{"s/k=v"};
        QTest::newRow("Latin-1") << QByteArray("[s]\nk=\xe9\n") << QStringList{QString("s/k=\u00e9")};
        QTest::newRow("empty") << QByteArray() << QStringList();
    }

    // Each row's expectation is checked twice, against the reader and against QSettings, so a
    // wrong expectation in the table fails too.
    void reads()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, keys);
        const IniFile ini = IniFile::read(text);
        QVERIFY2(ini.ok(), qPrintable(ini.error()));
        QCOMPARE(dump(ini), keys);
        // What QSettings makes of the same text.
        TestEnv env;
        QFile f(env.root() + "/t.ini");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        // Closing flushes the buffered bytes; QSettings opens the file by name and must find them
        // there.
        f.close();
        QCOMPARE(dumpSettings(f.fileName()), keys);
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("unclosed section") << QByteArray("[s]\nk=1\n\n[t\nj=2\n") << "line 4: a section name without \"]\"";
        QTest::newRow("comment in a section name") << QByteArray("[s;x]\n") << "line 1: a section name without \"]\"";
        QTest::newRow("quote in a section name") << QByteArray("[s\"]\nk=1\n") << "line 1: an unreadable section name";
        QTest::newRow("empty section") << QByteArray("[]\nk=1\n") << "line 1: an unreadable section name";
        QTest::newRow("absolute section") << QByteArray("[/x]\nk=1\n") << "line 1: an unreadable section name";
        QTest::newRow("empty key") << QByteArray("[s]\n=1\n") << "line 2: an unreadable key";
        // The trailing backslash becomes "/", leaving a key with an empty last part.
        QTest::newRow("key ends in /") << QByteArray("[s]\nk\\=1\n") << "line 2: an unreadable key";
        QTest::newRow("double slash") << QByteArray("[s]\na//b=1\n") << "line 2: an unreadable key";
        QTest::newRow("lone %") << QByteArray("[s]\na%zz=1\n") << "line 2: an unreadable key";
        QTest::newRow("typed value") << QByteArray("[s]\nk=@Variant(\\0\\0\\0\\x7f)\n")
                                     << "line 2: a value of a type other than text";
        QTest::newRow("line counted past continuations")
            << QByteArray("[s]\nk=a\\\nb\nl=\"x\ny\"\n=2\n") << "line 6: an unreadable key";
    }

    void refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const IniFile ini = IniFile::read(text);
        QVERIFY(!ini.ok());
        QCOMPARE(ini.error(), error);
        // A refusal leaves no partial result, even where sound lines such as "k=1" came before the
        // bad one.
        QVERIFY(ini.sections().isEmpty());
    }

    // Whatever QSettings writes, the reader reads as QSettings does, except what QSettings
    // itself cannot read back (a key it can list but gives no value for).
    void readsWhatQSettingsWrites()
    {
        TestEnv env;
        // The fixed seed makes every run produce the same texts, so a failure can be repeated.
        QRandomGenerator rng(20261214);
        for (int t = 0; t < 400; ++t) {
            const QString path = env.root() + QStringLiteral("/w%1.ini").arg(t);
            {
                // The inner scope matters: QSettings writes its pending changes when destroyed,
                // before the file is read below.
                QSettings w(path, QSettings::IniFormat);
                for (int g = 1 + rng.bounded(3); g > 0; --g) {
                    w.beginGroup(randomText(rng, 6, t % 2));
                    for (int k = 1 + rng.bounded(4); k > 0; --k) {
                        const QString key = randomText(rng, 10, t % 2);
                        if (rng.bounded(3) == 0)
                            w.setValue(key, QStringList{randomText(rng, 8, t % 2), randomText(rng, 8, t % 2)});
                        else
                            w.setValue(key, randomText(rng, 20, t % 2));
                    }
                    w.endGroup();
                }
            }
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const IniFile ini = IniFile::read(f.readAll());
            const QStringList expected = dumpSettings(path);
            // A refusal passes only if QSettings also lists a key without a value. Random text
            // cannot fake the marker, as "<" is not in the alphabet.
            if (!ini.ok()) {
                QVERIFY2(expected.join('\n').contains("=<invalid>"), qPrintable(ini.error() + "\n" + expected.join('\n')));
                continue;
            }
            QCOMPARE(dump(ini), expected);
        }
    }

    // Any text: refused, or read as QSettings reads it.
    void readsAnyTextAsQSettingsOrRefuses()
    {
        TestEnv env;
        QRandomGenerator rng(7);
        static const char alphabet[] = "[]=;\"\\,%U0123456789abfntxAFa @()\n\r\t/#'?kv";
        int read = 0;
        for (int t = 0; t < 1500; ++t) {
            // Every third text starts inside a key, "k", so the random part extends that key or
            // its value; the others start on a fresh line.
            QByteArray text = t % 3 ? "[s]\n" : "[s]\nk";
            for (int i = rng.bounded(40); i > 0; --i)
                text += alphabet[rng.bounded(int(sizeof alphabet - 1))];
            const IniFile ini = IniFile::read(text);
            if (!ini.ok())
                continue;
            ++read;
            const QString path = env.root() + QStringLiteral("/r%1.ini").arg(t);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
            f.close();
            // Percent encoding makes control characters and line ends in a failing text readable
            // in the log.
            QVERIFY2(dump(ini) == dumpSettings(path), text.toPercentEncoding().constData());
        }
        // Most such texts are readable: the comparison above is no empty one.
        QVERIFY2(read > 1000, qPrintable(QString::number(read)));
    }
};

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
