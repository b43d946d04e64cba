// The shipped translations: complete, compiled next to the executable, and used by the window.
#include "settings/configuration.h"
#include "testenv.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {
// One entry of a .ts file. `finished` is true just for a translation element without a type
// attribute.
struct Message
{
    QString context, source, translation;
    bool finished;
};

// A file that can't be opened gives an empty list, which the caller's minimum of messages turns
// into a test failure.
QList<Message> readTs(const QString &path)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString context;
    Message current;
    // atEnd() is also true after a parse error, so malformed XML ends the loop with the messages
    // read up to there.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            // The context's name comes before its messages in the file, so it is kept here and
            // copied into each message that follows.
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            current = Message{context, QString(), QString(), true};
        } else if (xml.name() == QLatin1String("source")) {
            current.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            // "unfinished", or "vanished" for a text the code no longer has: neither is compiled.
            current.finished = xml.attributes().value("type").isEmpty();
            // readElementText() moves on to the end tag, where the attributes are gone; that is
            // why the type is read first.
            current.translation = xml.readElementText();
            messages << current;
        }
    }
    return messages;
}

// Sorted, because a translation may change the word order: "%1 of %2" and "%2 von %1" both give
// %1, %2. Repeats are kept, so a placeholder used twice must appear twice in both texts.
QStringList placeholders(const QString &text)
{
    QStringList found;
    auto it = QRegularExpression("%\\d").globalMatch(text);
    while (it.hasNext())
        found << it.next().captured();
    found.sort();
    return found;
}
} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT
private slots:
    void completeAndCompiled_data()
    {
        QTest::addColumn<QString>("locale");
        const QStringList sources = QDir(HRW_TS_DIR).entryList({"update_*.ts"});
        QVERIFY(sources.contains("update_de.ts"));
        for (const QString &ts : sources) {
            // "update_de.ts" loses its first 7 characters, leaving "de.ts", and then the last 3,
            // leaving "de".
            const QString locale = ts.mid(7).chopped(3);
            QTest::newRow(qPrintable(locale)) << locale;
        }
    }

    void completeAndCompiled()
    {
        QFETCH(QString, locale);
        const QList<Message> messages = readTs(QString(HRW_TS_DIR) + "/update_" + locale + ".ts");
        QVERIFY(messages.size() > 15);
        QSet<QString> contexts;
        QTranslator translator;
        // As main loads it: by the full locale name, falling back to the language.
        QVERIFY(translator.load(QString(HRW_TRANSLATIONS_DIR) + "/update_" + locale + "_XX"));
        for (const Message &m : messages) {
            contexts << m.context;
            QVERIFY2(m.finished && !m.translation.isEmpty(), qPrintable(m.source));
            QCOMPARE(placeholders(m.translation), placeholders(m.source));
            // Asks the loaded file directly, without installing it, so a compiled file older than
            // its .ts fails here.
            QCOMPARE(translator.translate(qPrintable(m.context), qPrintable(m.source)), m.translation);
        }
        // An exact match: a message from a further context fails the test until that context is
        // added here.
        QCOMPARE(contexts, (QSet<QString>{"MainWindow", "QObject"}));

        // Qt's own texts, such as the buttons of the message boxes, come along.
        QTranslator qt;
        QVERIFY(qt.load(QString(HRW_TRANSLATIONS_DIR) + "/qt_" + locale + "_XX"));
        QVERIFY(!qt.translate("QPlatformTheme", "&Yes").isEmpty());
    }

    void windowSpeaksGerman()
    {
        TestEnv env;
        QTranslator translator;
        QVERIFY(translator.load(QString(HRW_TRANSLATIONS_DIR) + "/update_de_DE"));
        // Installed before the window is built, so that texts set in its constructor are
        // translated too.
        QCoreApplication::installTranslator(&translator);
        Configuration config;
        config.m_Channel = 0;
        config.m_VersionName = "3.1.2";
        {
            // The inner block destroys the window before the translator is removed, as removal
            // sends a language change to open windows.
            MainWindow window(&config);
            window.updateVersionLabel();
            QCOMPARE(window.windowTitle(), QString::fromUtf8("Harrowdin 3 – Client-Aktualisierung"));
            const QString heading = window.findChild<QLabel *>("versionLabel")->text();
            QVERIFY2(heading.contains("Aktualisierung auf Harrowdin 3.1.2"), qPrintable(heading));
            QVERIFY2(heading.contains(QString::fromUtf8("<strong>Kanal „Stabil“</strong>")), qPrintable(heading));
            QVERIFY2(heading.contains("Schritt eins"), qPrintable(heading));
        }
        QCoreApplication::removeTranslator(&translator);
    }
};

QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
