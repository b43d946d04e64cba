#include "installation/producedfile.h"
#include "installation/producefiletaskspecification.h"
#include "installation/prepostinstalltaskspecification.h"
#include "settings/configuration.h"
#include "settings/globals.h"
#include "settings/updateinidata.h"
#include "shell/singleinstancechecker.h"
#include "shell/stagehandover.h"
#include "shell/updateengine.h"
#include "tasks/composedtaskspecification.h"
#include "tasks/taskspecification.h"
#include "testenv.h"
#include "ui/mainwindow.h"
#include "ui/urlclicklabel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {
// The root of the task tree, ended by the test.
class ProbeRoot : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { setRunning(); }
    void cancel() override
    {
        TaskSpecification::cancel();
        ++cancelCalls;
    }
    void progress(qreal f) { setProgress(f); }
    void finish() { reportFinished(); }
    void fail(const QString &reason = QString()) { reportFailed(reason); }
    void endCanceled() { reportCanceled(); }
    int cancelCalls = 0;
};

// A root whose steps weigh 1.2 in all, like the client stage's; it ends, as that root does,
// at the sum. The steps all run at once and the test finishes them.
class HeavyRoot : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // The 8 matches the number of steps added in execute(); the progress test waits until all
    // eight are in m_Running. The 1.0 is the weight of the root itself, which the steps exceed.
    HeavyRoot(QObject *parent)
        : ComposedTaskSpecification(8, 1.0, parent)
    {
    }
    void execute() override
    {
        // The order matters because finishStep() addresses steps by index: 6 is the weightless one
        // and 7 the last 0.1. The sum is 0.1 + 0.05 + 0.4 + 0.1 + 0.4 + 0.05 + 0.0 + 0.1 = 1.2.
        for (qreal w : {0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.0, 0.1})
            addSubTask(new ProbeRoot(this, w));
        startSubtasks();
    }
    void subtasksDone() override
    {
        // Success is reported at the sum of the step weights, 1.2, and not at the root's own 1.0.
        // Any other combined state is left to the base class.
        if (combinedState() == TASK_FINISHED)
            reportFinished(subtaskWeight());
        else
            ComposedTaskSpecification::subtasksDone();
    }
    // The index is valid only after execute() has filled m_SubTasks, and the cast holds because
    // execute() adds nothing but ProbeRoot steps.
    void finishStep(int i) { static_cast<ProbeRoot *>(m_SubTasks.at(i))->finish(); }
};

// A root of steps the test chooses, run one after the other.
class StepsRoot : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    explicit StepsRoot(QObject *parent)
        : ComposedTaskSpecification(1, 1.0, parent)
    {
    }
    void execute() override
    {
        steps(this);
        startSubtasks();
    }
    std::function<void(StepsRoot *)> steps;
};

// Answers every modal message box with `button` and keeps what each one said.
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(QMessageBox::StandardButton button)
        : m_Button(button)
    {
        m_Timer.setInterval(20);
        connect(&m_Timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || m_Answering.contains(box))
                return;
            m_Answering.insert(box);
            connect(box, &QObject::destroyed, this, [this, box] { m_Answering.remove(box); });
            titles << box->windowTitle();
            texts << box->text();
            formats << box->textFormat();
            defaults << (box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton);
            buttons << box->standardButtons();
            escapes << (box->escapeButton() ? box->standardButton(box->escapeButton()) : QMessageBox::NoButton);
            // Answered from a timer of its own, so that a box opened by the hook is seen too.
            QTimer::singleShot(0, box, [this, box] {
                if (beforeAnswer)
                    beforeAnswer();
                if (answer)
                    answer(box);
                else if (QAbstractButton *b = box->button(m_Button))
                    b->click();
                else
                    box->reject();
                m_Answering.remove(box);
            });
        });
        m_Timer.start();
    }

    QStringList titles, texts;
    QList<Qt::TextFormat> formats;
    QList<QMessageBox::StandardButton> defaults, escapes;
    QList<QMessageBox::StandardButtons> buttons;
    std::function<void()> beforeAnswer;
    // Answers in another way than by a button (a key, the box's close button).
    std::function<void(QMessageBox *)> answer;

private:
    QMessageBox::StandardButton m_Button;
    QTimer m_Timer;
    QSet<QMessageBox *> m_Answering; // boxes being answered; a nested one is answered too
};

// Runs the application's event loop around `trigger`; returns the exit code, or -1000
// when nothing ended the loop within `ms`. (The application loop, not a local one:
// only it recovers from quit() for the tests that follow.)
int exitCodeAround(const std::function<void()> &trigger, int ms = 5000)
{
    // The guard is local, so it dies when the loop returns and cannot end the loop of a later
    // test.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1000); });
    guard.start(ms);
    // The trigger is queued and not called directly: an exit() made before exec() has no loop to
    // end, and the status would be lost.
    QTimer::singleShot(0, qApp, trigger);
    return QCoreApplication::exec();
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestEnv> m_Env;
    // The window is built on a plain pointer to this configuration, so the configuration has to
    // outlive it. Members are destroyed in reverse order of declaration, which gives the same
    // order as cleanup().
    std::unique_ptr<Configuration> m_Config;
    std::unique_ptr<MainWindow> m_Window;
    // Null until the engine asks the factory for its root, and null again once that root is
    // deleted, since the engine's side owns it through the parent.
    QPointer<ProbeRoot> m_Root;
    // Counts the factory calls and so the updates really started; the tests for double starts rely
    // on it.
    int m_RootsMade = 0;

    // A window over a complete configuration whose root task is a ProbeRoot.
    MainWindow *makeWindow(int clientUpdate = 0, int channel = 0, const QString &versionName = QString())
    {
        // The configuration is replaced before the window, so this must not be called while a
        // window from an earlier call still exists.
        m_Config.reset(new Configuration);
        m_Config->m_ClientUpdate = clientUpdate;
        m_Config->m_Channel = channel;
        m_Config->m_ClientType = Configuration::defaultClientType(clientUpdate);
        m_Config->m_Version = 3120;
        m_Config->m_VersionName = versionName;
        // A configuration that is not ready makes onStartUpdate() do nothing.
        // waitsForTheVersionServer() clears the flag again to get that case.
        m_Config->m_Ready = true;
        m_Window.reset(new MainWindow(m_Config.get()));
        // The factory has to be in place before the update starts, because the engine takes its
        // root from it at that moment.
        m_Window->engine()->setRootTaskFactory(
            [this](QNetworkAccessManager *, Configuration *, QObject *parent) -> TaskSpecification * {
                ++m_RootsMade;
                m_Root = new ProbeRoot(parent, 1.0);
                return m_Root;
            });
        return m_Window.get();
    }

    // Finds a widget by object name and type, and returns null when either does not match. The
    // object names are therefore part of what these tests fix.
    template <typename T> T *child(const char *name) { return m_Window->findChild<T *>(QString::fromLatin1(name)); }
    QTextEdit *details() { return child<QTextEdit>("outputTextEdit"); }
    QString tempFile(const QString &name) const { return QDir::tempPath() + "/" + name; }

    // A failed check in here returns from this helper only; the calling test carries on with its
    // next line.
    void startUpdate()
    {
        m_Window->onStartUpdate();
        QVERIFY(m_Root);
        QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::RUNNING));
    }

private slots:
    // Several tests close or hide the only window. Without this, Qt would ask the application to
    // quit by itself, and the statuses read by exitCodeAround() would no longer come from the
    // window's own code.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // The record of a session is removed up front, so that no test continues a session left by an
    // earlier one.
    void init()
    {
        m_Env.reset(new TestEnv);
        m_RootsMade = 0;
        QFile::remove(UpdateIniData::updateIniPath());
    }

    // The window goes first because it works on the configuration, and the environment goes last
    // because both may still use its directories.
    void cleanup()
    {
        m_Window.reset();
        m_Config.reset();
        QFile::remove(UpdateIniData::updateIniPath());
        m_Env.reset();
    }

    void widgetTree()
    {
        MainWindow *w = makeWindow();
        QCOMPARE(w->objectName(), QString("MainWindow"));
        QCOMPARE(w->windowTitle(), QString("Harrowdin 3 Client Update"));
        // Read before the window is shown. centredOnTheScreen() calculates with the same width and
        // height.
        QCOMPARE(w->size(), QSize(486, 298));
        auto *layout = qobject_cast<QVBoxLayout *>(w->layout());
        QVERIFY(layout);
        QCOMPARE(layout->objectName(), QString("verticalLayout"));
        // With this constraint the window follows the size its layout asks for.
        // detailsShowHideAndScroll() depends on it when the window has to shrink back after the
        // details are hidden.
        QCOMPARE(layout->sizeConstraint(), QLayout::SetFixedSize);
        QVERIFY(w->findChild<QHBoxLayout *>("horizontalLayout_2"));
        QVERIFY(w->findChild<QHBoxLayout *>("horizontalLayout_3"));

        auto *version = child<QLabel>("versionLabel");
        QVERIFY(version);
        QCOMPARE(version->alignment(), Qt::AlignLeft | Qt::AlignTop);

        for (const char *name : {"harrowdinLabel", "banner"}) {
            auto *label = child<UrlClickLabel>(name);
            QVERIFY2(label, name);
            QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(label->hasScaledContents());
            QCOMPARE(label->url(), MainWindow::makerWebSite());
        }
        // The argument selects the overload that returns the pixmap itself and not a pointer to
        // it.
        const QPixmap logo = child<UrlClickLabel>("harrowdinLabel")->pixmap(Qt::ReturnByValue);
        QCOMPARE(logo.size(), QSize(512, 512));
        QVERIFY(logo.hasAlphaChannel());
        QCOMPARE(child<UrlClickLabel>("banner")->pixmap(Qt::ReturnByValue).size(), QSize(468, 60));
        QCOMPARE(child<UrlClickLabel>("banner")->minimumSize(), QSize(468, 60));
        // isHidden() tells whether the widget itself was hidden. isVisible() would be false for
        // every child here, as the window has not been shown yet.
        QVERIFY(child<UrlClickLabel>("harrowdinLabel")->isHidden());

        auto *bar = child<QProgressBar>("totalProgressBar");
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 1000);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->alignment(), Qt::AlignCenter);

        QTextEdit *text = details();
        // 16777215 is Qt's value for "no maximum", so only the height is limited, to 100 pixels.
        QCOMPARE(text->maximumSize(), QSize(16777215, 100));
        QVERIFY(text->tabChangesFocus());
        QCOMPARE(text->lineWrapMode(), QTextEdit::NoWrap);
        QVERIFY(text->isReadOnly());
        QVERIFY(text->isHidden());

        auto *footer = child<QLabel>("copyrightLabel");
        QVERIFY(footer->openExternalLinks());
        QVERIFY(footer->text().contains(QString("href=\"%1\"").arg(MainWindow::makerWebSite())));
        QVERIFY(footer->text().contains(MainWindow::footerText().toHtmlEscaped()));
        QVERIFY(!MainWindow::makerWebSite().isEmpty() && !MainWindow::footerText().isEmpty());

        auto *button = child<QPushButton>("detailsButton");
        QVERIFY(button->isCheckable());
        QCOMPARE(button->text(), QString("Details"));
        // Tab leaves the text view for the button.
        QWidget *next = text->nextInFocusChain();
        // The focus chain also holds helper widgets, such as the view's own viewport and scroll
        // bars. Those that do not take part in tabbing are skipped to find where Tab really leads.
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        QCOMPARE(next, button);
    }

    void centredOnTheScreen()
    {
        MainWindow *w = makeWindow();
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Each half is an integer division, as in the window's placement: with 800 x 600
        // available, the position is 400 - 243 = 157 and 300 - 149 = 151.
        QCOMPARE(w->pos(), QPoint(available.width() / 2 - 486 / 2, available.height() / 2 - 298 / 2));
    }

    void versionLabel_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("version"); // 0: not known yet (the version server has not answered)
        QTest::addColumn<QString>("html");
        const QString head = "<div style=\"font-weight:bold;font-size:large\">Update to Harrowdin %1</div>";
        const QString channel = "<div style=\"margin-top:0.2em\">You are currently on <strong>%1 channel</strong>.</div>";
        const QString one = "<div style=\"margin-top:0.2em;font-style:italic\">Step one of two: updating the updater "
                            "first%1</div>";
        const QString two =
            "<div style=\"margin-top:0.2em;font-style:italic\">Step two of two: updating the Harrowdin client</div>";
        QTest::newRow("stable, updater, named")
            << 0 << 0 << "3.1.2" << 3120 << head.arg("3.1.2") + channel.arg("Stable") + one.arg(", on the way to 3.1.2");
        QTest::newRow("beta, client, named") << 1 << 1 << "3.1.2" << 3120 << head.arg("3.1.2") + channel.arg("Beta") + two;
        // Known by its number only: named by that.
        QTest::newRow("alpha, client, unnamed") << 1 << 2 << "" << 3120 << head.arg("3120") + channel.arg("Alpha") + two;
        QTest::newRow("unknown channel, unnamed")
            << 0 << 7 << "" << 3120 << head.arg("3120") + channel.arg("") + one.arg(", on the way to 3120");
        QTest::newRow("version not known yet") << 0 << 0 << "" << 0 << channel.arg("Stable") + one.arg("");
    }

    void versionLabel()
    {
        QFETCH(int, clientUpdate);
        QFETCH(int, channel);
        QFETCH(QString, name);
        QFETCH(int, version);
        QFETCH(QString, html);
        makeWindow(clientUpdate, channel, name);
        m_Config->m_Version = version;
        m_Window->updateVersionLabel();
        QCOMPARE(child<QLabel>("versionLabel")->text(), html);
    }

    // The version server answers after the window is shown: the heading then names the
    // version it found.
    void headingNamesTheVersionOnceKnown()
    {
        makeWindow(0, 0, QString());
        m_Config->m_Version = 0;
        m_Config->m_Ready = false;
        m_Window->updateVersionLabel();
        QVERIFY(!child<QLabel>("versionLabel")->text().contains("Update to Harrowdin"));
        m_Config->m_Version = 2001;
        m_Config->m_VersionName = "2.0.1";
        m_Config->m_Ready = true;
        emit m_Config->ready();
        QTextDocument shown;
        shown.setHtml(child<QLabel>("versionLabel")->text());
        QCOMPARE(shown.toPlainText(), QString("Update to Harrowdin 2.0.1\nYou are currently on Stable channel.\n"
                                              "Step one of two: updating the updater first, on the way to 2.0.1"));
        QCOMPARE(m_RootsMade, 1);
    }

    // What the user reads in the heading: the name as it is, whatever markup it holds.
    void versionNameShownAsText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "3.1.2";
        QTest::newRow("markup") << "2.0</div><div style=\"color:red\">Server moved! Get it</div>";
        QTest::newRow("entities") << "3.1 &lt;b&gt; &amp; co";
        QTest::newRow("image") << "<img src=\"http://127.0.0.1:1/x.png\">3.1";
    }

    void versionNameShownAsText()
    {
        QFETCH(QString, name);
        makeWindow(0, 0, name);
        m_Window->updateVersionLabel();
        QTextDocument shown;
        shown.setHtml(child<QLabel>("versionLabel")->text());
        QCOMPARE(shown.toPlainText(), "Update to Harrowdin " + name
                                          + "\nYou are currently on Stable channel.\nStep one of two: updating the "
                                            "updater first, on the way to "
                                          + name);
    }

    void logoBesideHeadingOnShow()
    {
        makeWindow(0, 0, "3.1.2");
        m_Window->updateVersionLabel();
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        auto *logo = child<UrlClickLabel>("harrowdinLabel");
        // The heading's height is known only after the layout has run, hence the wait for exposure
        // above. The lower bound of 20 rules out a match between two sizes that were never laid
        // out.
        const int h = child<QLabel>("versionLabel")->height();
        QVERIFY(h > 20);
        QVERIFY(logo->isVisible());
        QCOMPARE(logo->maximumSize(), QSize(h, h));
        QTRY_COMPARE(logo->width(), logo->height());
    }

    void urlLabelOpensTheWebSite()
    {
        UrlClickLabel label(nullptr);
        label.setUrl("https://www.harrowdin.example/news?a=1 b");
        QSignalSpy opened(this, &TestMainWindow::urlOpened);
        // The handler sends https addresses to openUrl(), which emits urlOpened() for the spy, so
        // no browser opens. Handlers apply to the whole process and have to be removed again
        // below.
        QDesktopServices::setUrlHandler("https", this, "openUrl");
        QTest::mouseClick(&label, Qt::LeftButton);
        QTest::mouseClick(&label, Qt::RightButton);
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(opened.count(), 2);
        // The space in the address arrives as %20, which shows that the string was turned into a
        // proper URL on the way.
        QCOMPARE(opened.at(0).at(0).toUrl(), QUrl("https://www.harrowdin.example/news?a=1%20b"));
    }

    void startsOnceFromEitherTrigger_data()
    {
        QTest::addColumn<QString>("order");
        QTest::newRow("timer, then ready") << "TR";
        QTest::newRow("ready, then timer") << "RT";
        QTest::newRow("timer twice") << "TT";
        QTest::newRow("ready twice") << "RR";
    }

    void startsOnceFromEitherTrigger()
    {
        QFETCH(QString, order);
        makeWindow();
        // T stands for the start timer and R for the configuration's ready signal. Whichever comes
        // first starts the update; the second finds the engine running and must not ask for
        // another root.
        for (QChar c : order) {
            if (c == 'T')
                m_Window->onStartUpdate();
            else
                emit m_Config->ready();
        }
        QCOMPARE(m_RootsMade, 1);
        QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::RUNNING));
    }

    void waitsForTheVersionServer()
    {
        makeWindow();
        // Cleared after makeWindow(), which sets it. Building the window starts nothing, so there
        // is still time to do this.
        m_Config->m_Ready = false;
        m_Window->onStartUpdate(); // the 2000 ms timer, before the answer
        QCOMPARE(m_RootsMade, 0);
        QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::PRE_INIT));
        m_Config->m_Ready = true;
        emit m_Config->ready();
        QCOMPARE(m_RootsMade, 1);
    }

    void noStartOverAnActiveSession()
    {
        makeWindow();
        // initialize() alone takes the engine to POST_INIT without making a root. A start is
        // accepted from PRE_INIT only, so the call below must leave the state as it is.
        QVERIFY(m_Window->engine()->initialize());
        m_Window->onStartUpdate();
        QCOMPARE(m_RootsMade, 0);
        QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::POST_INIT));
    }

    void progressBarFollowsTheEngine_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("value");
        QTest::newRow("start") << 0.0 << 0;
        QTest::newRow("quarter") << 0.25 << 250;
        // 0.9996 * 1000 = 999.6 is cut to 999 and not rounded, so the bar shows its maximum only
        // when the update is really complete.
        QTest::newRow("truncated") << 0.9996 << 999;
        QTest::newRow("done") << 1.0 << 1000;
    }

    void progressBarFollowsTheEngine()
    {
        QFETCH(double, fraction);
        QFETCH(int, value);
        makeWindow();
        // A value that no row expects. Without it the row for 0.0 would pass even if the signal
        // changed nothing.
        child<QProgressBar>("totalProgressBar")->setValue(123);
        emit m_Window->engine()->updateProgress(fraction);
        QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), value);
    }

    // The bar's maximum is its end: a value past it would leave the bar where it stood. It is
    // full only when the update has ended, not when its last step has.
    void progressBarReachesItsEndWithTheUpdate()
    {
        makeWindow(1);
        HeavyRoot *root = nullptr;
        m_Window->engine()->setRootTaskFactory([&](QNetworkAccessManager *, Configuration *, QObject *parent) {
            root = new HeavyRoot(parent);
            return root;
        });
        m_Window->onStartUpdate();
        QVERIFY(root);
        QTRY_COMPARE(root->m_Running.size(), 8);
        auto *bar = child<QProgressBar>("totalProgressBar");
        QList<int> values;
        connect(bar, &QProgressBar::valueChanged, [&](int v) { values << v; });

        // Steps weighing 0.6 of 1.2: half of the update (give or take the last digit's
        // rounding, which the bar truncates).
        for (int i : {0, 2, 3})
            root->finishStep(i);
        QVERIFY2(qAbs(bar->value() - 500) <= 1, qPrintable(QString::number(bar->value())));
        for (int i : {1, 4, 5})
            root->finishStep(i);
        QVERIFY2(qAbs(bar->value() - 1000 * 11 / 12) <= 1, qPrintable(QString::number(bar->value())));
        // The last step that weighs anything: all but full, the weightless commit is left.
        root->finishStep(7);
        QCOMPARE(bar->value(), bar->maximum() - 1);
        root->finishStep(6);
        QCOMPARE(bar->value(), bar->maximum() - 1);
        QSignalSpy finished(m_Window->engine(), &UpdateEngine::updateFinished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(bar->value(), bar->maximum());
        for (int i = 0; i < values.size(); ++i) {
            QVERIFY2(values[i] <= bar->maximum(), qPrintable(QString::number(values[i])));
            QVERIFY2(i == 0 || values[i] >= values[i - 1], qPrintable(QString::number(values[i])));
        }
    }

    void engineErrorIsShownAndTheUpdateGoesOn()
    {
        makeWindow();
        startUpdate();
        BoxAnswerer answerer(QMessageBox::Ok);
        // The error box is modal, so emit returns only after the answerer has closed it. The
        // checks below need no waiting.
        emit m_Window->engine()->error("Disk full");
        QCOMPARE(answerer.titles, QStringList{"Error"});
        QCOMPARE(answerer.texts, QStringList{"Disk full"});
        QVERIFY(details()->toPlainText().endsWith("Disk full"));
        QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::RUNNING));
        QCOMPARE(m_Root->cancelCalls, 0);
    }

    // Messages and errors carry what servers answered (an HTTP reason phrase, for one):
    // the details view and the error box show them as they are.
    void textsShownAsTheyAre_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("tag in the line") << "Error transferring http://127.0.0.1/5/x - server replied: "
                                            "<b style=\"font-size:40pt\">Update server moved!</b>";
        QTest::newRow("line starting with markup") << "<h1>Moved</h1><p>Download from elsewhere</p>";
        QTest::newRow("entities") << "a &lt;b&gt; c &amp; d";
    }

    void textsShownAsTheyAre()
    {
        QFETCH(QString, text);
        makeWindow();
        startUpdate();
        BoxAnswerer answerer(QMessageBox::Ok);
        // Only the end of the view is compared, since starting the update may have written lines
        // of its own before.
        auto lastLines = [this](int n) {
            const QStringList lines = details()->toPlainText().split('\n');
            return lines.mid(lines.size() - n);
        };
        emit m_Window->engine()->message(text);
        QCOMPARE(lastLines(1), QStringList{text});
        emit m_Window->engine()->error(text);
        QCOMPARE(answerer.texts, QStringList{text});
        // With automatic detection, a text that looks like markup would be rendered. The explicit
        // plain format is what keeps it literal.
        QCOMPARE(answerer.formats, QList<Qt::TextFormat>{Qt::PlainText});
        // The message and the error each add one line, so the same text stands there twice.
        QCOMPARE(lastLines(2), (QStringList{text, text}));
    }

    void fatalErrorsEndTheProgram_data()
    {
        QTest::addColumn<bool>("fromEngine");
        QTest::addColumn<int>("status");
        QTest::newRow("engine") << true << 2;
        QTest::newRow("configuration") << false << 1;
    }

    void fatalErrorsEndTheProgram()
    {
        QFETCH(bool, fromEngine);
        QFETCH(int, status);
        makeWindow();
        BoxAnswerer answerer(QMessageBox::Ok);
        // The box opens inside the queued trigger and so within the application loop. The exit
        // that follows its closing then has a loop to end: status 2 for the engine, 1 for the
        // configuration.
        const int code = exitCodeAround([&] {
            if (fromEngine)
                emit m_Window->engine()->fatalError("no crypto");
            else
                emit m_Config->fatalError("no crypto");
        });
        QCOMPARE(code, status);
        QCOMPARE(answerer.titles, QStringList{"Error"});
        QCOMPARE(answerer.texts, QStringList{"no crypto"});
        QCOMPARE(answerer.formats, QList<Qt::TextFormat>{Qt::PlainText});
    }

    void closesAtOnceOutsideAnUpdate_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("status"); // the program's, once the window has closed
        QTest::newRow("before the start") << "before" << 3;
        QTest::newRow("after success") << "finished" << 0;
        QTest::newRow("after a failure") << "failed" << 3;
    }

    void closesAtOnceOutsideAnUpdate()
    {
        QFETCH(QString, when);
        QFETCH(int, status);
        makeWindow();
        m_Window->show();
        BoxAnswerer answerer(QMessageBox::Ok);
        if (when != "before") {
            startUpdate();
            if (when == "finished") {
                QVERIFY(writeRecorder(m_Config->m_TempDir + "/update", m_Env->root() + "/record"));
                m_Root->finish();
                // The next stage started, the window closes itself.
                QTRY_VERIFY_WITH_TIMEOUT(!m_Window->isVisible(), 5000);
                m_Window->show();
            } else {
                m_Root->fail();
            }
        }
        answerer.titles.clear();
        QVERIFY(m_Window->close());
        QVERIFY(!m_Window->isVisible());
        QCOMPARE(answerer.titles, QStringList());
        QCOMPARE(m_Window->endStatus(), status);
    }

    // A session that cannot begin (here update.ini cannot be written) is told; unattended,
    // nobody would close the window, so the program ends with status 3.
    void sessionThatCannotBegin_data()
    {
        QTest::addColumn<bool>("unattended");
        QTest::addColumn<int>("status"); // -1000: the window stays for its user
        QTest::newRow("with a user") << false << -1000;
        QTest::newRow("unattended") << true << 3;
    }

    void sessionThatCannotBegin()
    {
        QFETCH(bool, unattended);
        QFETCH(int, status);
        makeWindow();
        m_Window->setUnattended(unattended);
        m_Window->show();
        const QString ini = UpdateIniData::updateIniPath();
        QVERIFY(!QFileInfo::exists(ini));
        QVERIFY(QDir().mkpath(ini));
        BoxAnswerer answerer(QMessageBox::Ok);
        const int code = exitCodeAround([&] { m_Window->onStartUpdate(); }, 1500);
        QDir().rmdir(ini);
        QCOMPARE(code, status);
        QCOMPARE(m_RootsMade, 0);
        QCOMPARE(answerer.texts, unattended ? QStringList() : QStringList{"Failed to write update.ini. The updater "
                                                                          "does not seem to have the required write "
                                                                          "permissions."});
        QVERIFY(m_Window->isVisible());
        QCOMPARE(m_Window->endStatus(), 3);
    }

    void closeDuringUpdateAsks_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("No keeps running") << false;
        QTest::newRow("Yes cancels and quits") << true;
    }

    void closeDuringUpdateAsks()
    {
        QFETCH(bool, abort);
        makeWindow();
        m_Window->show();
        startUpdate();
        BoxAnswerer answerer(abort ? QMessageBox::Yes : QMessageBox::No);

        QVERIFY(!m_Window->close());
        QVERIFY(m_Window->isVisible());
        QCOMPARE(answerer.titles, QStringList{"Question"});
        QCOMPARE(answerer.texts, QStringList{"<p>Update in progress.</p><p>Are you sure you want to abort?</p>"});
        QCOMPARE(answerer.defaults, QList<QMessageBox::StandardButton>{QMessageBox::NoButton});
        QCOMPARE(m_Root->cancelCalls, abort ? 1 : 0);
        if (!abort) {
            QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::RUNNING));
            return;
        }

        // Asked once: a second close while the tree winds down asks nothing.
        QVERIFY(!m_Window->close());
        QCOMPARE(answerer.titles.size(), 1);

        const QString before = details()->toPlainText();
        // Abandoned by the user: cancelled, not finished.
        QCOMPARE(exitCodeAround([&] { m_Root->endCanceled(); }), 3);
        QCOMPARE(answerer.titles.size(), 1); // no cancellation box
        QVERIFY(!details()->toPlainText().contains("Update cancelled"));
        QVERIFY(details()->toPlainText().startsWith(before));
    }

    // A failed update names its first reason in a box that offers Retry and Close. Retry runs
    // the update again in the same session; Close, Escape and the box's own close button end
    // the program with status 3.
    void failureBox_data()
    {
        QTest::addColumn<QString>("reason"); // what the root failed with
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("status"); // -1000: the program goes on
        QTest::addColumn<QString>("text");
        const QString reason = "Could not download plugins/libfoo.so: the server answered 404 for "
                               "http://127.0.0.1:8/5/client/plugins/libfoo.so";
        QTest::newRow("Retry") << reason << "Retry" << -1000 << reason;
        QTest::newRow("Close") << reason << "Close" << 3 << reason;
        QTest::newRow("Escape") << reason << "Escape" << 3 << reason;
        QTest::newRow("the box's close button") << reason << "close button" << 3 << reason;
        QTest::newRow("a reason of markup, shown as it is")
            << "<b>Moved</b> &amp; gone" << "Close" << 3 << "<b>Moved</b> &amp; gone";
        QTest::newRow("no reason told") << "" << "Close" << 3
                                        << "The update did not complete. Push \"Details\" to check reasons.";
    }

    void failureBox()
    {
        QFETCH(QString, reason);
        QFETCH(QString, answer);
        QFETCH(int, status);
        QFETCH(QString, text);
        makeWindow();
        m_Window->show();
        startUpdate();
        m_Root->progress(0.5);
        QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), 500);
        BoxAnswerer answerer(answer == "Retry" ? QMessageBox::Retry : QMessageBox::Close);
        if (answer == "Escape")
            answerer.answer = [](QMessageBox *box) { QTest::keyClick(box, Qt::Key_Escape); };
        else if (answer == "close button")
            answerer.answer = [](QMessageBox *box) { box->close(); };
        // A second report while the box is open adds its line but no second box.
        bool reentered = false;
        answerer.beforeAnswer = [&] {
            if (reentered)
                return;
            reentered = true;
            QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::PRE_INIT));
            QMetaObject::invokeMethod(m_Window.get(), "onUpdateCanceled");
        };

        const int code = exitCodeAround([&] { m_Root->fail(reason); }, 1500);

        QCOMPARE(code, status);
        QVERIFY(reentered);
        QCOMPARE(answerer.titles, QStringList{"Update failed"});
        QCOMPARE(answerer.texts, QStringList{text});
        QCOMPARE(answerer.formats, QList<Qt::TextFormat>{Qt::PlainText});
        QCOMPARE(answerer.buttons, QList<QMessageBox::StandardButtons>{QMessageBox::Retry | QMessageBox::Close});
        QCOMPARE(answerer.defaults, QList<QMessageBox::StandardButton>{QMessageBox::Retry});
        QCOMPARE(answerer.escapes, QList<QMessageBox::StandardButton>{QMessageBox::Close});
        QVERIFY(details()->toPlainText().contains("Update cancelled"));
        QVERIFY(!m_Window->cancelBoxShown());
        // The bar stays where the update stopped.
        auto *bar = child<QProgressBar>("totalProgressBar");
        QCOMPARE(bar->value(), 500);
        if (answer == "Retry") {
            // The same session again, from the start of its steps; the bar goes on only once
            // the new run has passed where the last one stopped.
            QCOMPARE(m_RootsMade, 2);
            QCOMPARE(m_Window->engine()->state(), int(UpdateEngine::RUNNING));
            m_Root->progress(0.2);
            QCOMPARE(bar->value(), 500);
            m_Root->progress(0.6);
            QCOMPARE(bar->value(), 600);
        } else {
            QCOMPARE(m_RootsMade, 1);
            QCOMPARE(m_Window->endStatus(), 3);
        }
        // The same process starts no other update by itself.
        emit m_Config->ready();
        m_Window->onStartUpdate();
        QCOMPARE(m_RootsMade, answer == "Retry" ? 2 : 1);
    }

    // Unattended nobody answers: what the box would say goes to stderr, and the program ends
    // with status 3.
    void failureUnattended()
    {
        makeWindow();
        m_Window->setUnattended(true);
        m_Window->show();
        startUpdate();
        BoxAnswerer answerer(QMessageBox::Retry);
        QCOMPARE(exitCodeAround([&] { m_Root->fail("The update server could not be reached: connection refused"); }), 3);
        QCOMPARE(answerer.titles, QStringList());
        QCOMPARE(m_RootsMade, 1);
    }

    // A step whose work runs on a pool thread (here the patch of the delta engine, over a
    // patch that is none) fails with what that work told, not with what the step said after.
    void failureBoxNamesAReasonFromAPoolThread()
    {
        makeWindow(1);
        const QString dir = m_Env->root() + "/files";
        QVERIFY(writeFile(dir + "/old.bin", "installed bytes"));
        QVERIFY(writeFile(dir + "/patch.bin", "no patch at all"));
        const auto produced = std::make_shared<ProducedFile>(dir + "/new.bin");
        m_Window->engine()->setRootTaskFactory([&](QNetworkAccessManager *, Configuration *, QObject *parent) {
            ++m_RootsMade;
            auto *root = new StepsRoot(parent);
            root->steps = [dir, produced](StepsRoot *r) {
                r->addSubTask(new ProduceFileTaskSpecification(Production::Patch, dir + "/old.bin", dir + "/patch.bin",
                                                               produced, nullptr, r, 1.0));
            };
            return root;
        });
        m_Window->show();
        BoxAnswerer answerer(QMessageBox::Close);
        QCOMPARE(exitCodeAround([&] { m_Window->onStartUpdate(); }, 10000), 3);
        QCOMPARE(answerer.texts.size(), 1);
        const QString shown = answerer.texts.first();
        QVERIFY2(shown.startsWith("Patching '" + produced->path() + "' failed: "), qPrintable(shown));
        // What the step said after its work had failed is in the details, not in the box.
        QVERIFY(details()->toPlainText().contains("Could not patch '"));
    }

    // While files arrive, the bar says how many bytes of how many, and how fast.
    void downloadFiguresInTheBar()
    {
        makeWindow();
        startUpdate();
        auto *bar = child<QProgressBar>("totalProgressBar");
        emit m_Window->engine()->updateProgress(0.25);
        emit m_Window->engine()->downloadProgress(12400000, 38000000, 3100000, true);
        QCOMPARE(bar->text(), QString::fromUtf8("25% \u2013 12.4 of 38.0 MB, 3.1 MB/s"));
        // Past the downloads the percentage alone.
        emit m_Window->engine()->downloadProgress(38000000, 38000000, 0, false);
        QCOMPARE(bar->text(), QString("25%"));
    }

    void transferText_data()
    {
        QTest::addColumn<qulonglong>("done");
        QTest::addColumn<qulonglong>("total");
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("megabytes") << 12400000ull << 38000000ull << 3100000.0 << "12.4 of 38.0 MB, 3.1 MB/s";
        QTest::newRow("kilobytes") << 512000ull << 900000ull << 420000.0 << "512.0 of 900.0 kB, 420.0 kB/s";
        QTest::newRow("gigabytes") << 1500000000ull << 2260000000ull << 5000000.0 << "1.5 of 2.3 GB, 5.0 MB/s";
        QTest::newRow("stalled") << 100000ull << 38000000ull << 0.0 << "0.1 of 38.0 MB, 0.0 kB/s";
    }

    void transferText()
    {
        QFETCH(qulonglong, done);
        QFETCH(qulonglong, total);
        QFETCH(double, rate);
        QFETCH(QString, text);
        QCOMPARE(MainWindow::transferText(done, total, rate), text);
    }

    void endOfUpdateStartsTheNextProgram_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<QString>("versionName");
        QTest::addColumn<QString>("handedOn"); // the name on the new updater's command line
        // The client is started without arguments, so the last column is not used in this row.
        QTest::newRow("client stage starts the client") << 1 << "3.1.2" << "";
        QTest::newRow("updater stage, named") << 0 << "3.1.2" << "3.1.2";
        QTest::newRow("updater stage, unnamed") << 0 << "" << "#";
        // Qt would take these for its own options in the new process.
        QTest::newRow("updater stage, -reverse") << 0 << "-reverse" << "#";
        QTest::newRow("updater stage, -stylesheet") << 0 << "-stylesheet=/tmp/evil.qss" << "#";
        QTest::newRow("updater stage, 65 characters") << 0 << QString(65, '9') << "#";
        QTest::newRow("updater stage, line break") << 0 << "3.1\n-reverse" << "#";
        // 64 characters is the longest name passed on unchanged. One more and "#" takes its place,
        // as it does for an empty name, a leading dash or a line break.
        QTest::newRow("updater stage, 64 characters") << 0 << QString(64, '9') << QString(64, '9');
        QTest::newRow("updater stage, markup") << 0 << "<b>3.1</b>" << "<b>3.1</b>";
    }

    void endOfUpdateStartsTheNextProgram()
    {
        QFETCH(int, clientUpdate);
        QFETCH(QString, versionName);
        QFETCH(QString, handedOn);
        makeWindow(clientUpdate, 0, versionName);
        m_Window->show();
        startUpdate();
        const QString record = m_Env->root() + "/record";
        QString dir;
        QStringList arguments;
        if (clientUpdate) {
            dir = m_Env->root() + "/install";
            m_Config->m_InstallDir = dir;
            QVERIFY(writeRecorder(dir + "/hrwclient_runscript.sh", record));
        } else {
            // The engine fills in the session directory when the update starts, so it can be read
            // only after startUpdate().
            dir = m_Config->m_TempDir;
            QVERIFY(dir.startsWith(m_Env->tempDir() + "/harrowdin_temp_"));
            QVERIFY(writeRecorder(dir + "/update", record));
            arguments = QStringList{"--clientupdate", "client_linux_x86", "3120", handedOn};
        }

        m_Root->finish();
        // The next program starts after a pause. Half a second after the end, the window is still
        // up and nothing has been started.
        QTest::qWait(500);
        QVERIFY(m_Window->isVisible());
        QVERIFY(!QFileInfo::exists(record));
        QTRY_VERIFY_WITH_TIMEOUT(!m_Window->isVisible(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 10000);
        // The record holds the directory first and the arguments after it.
        QCOMPARE(recorded(record), QStringList{dir} + arguments);
    }

    void rebootRequest_data()
    {
        QTest::addColumn<bool>("agree");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("notWritten");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("unattended"); // no box: nobody is there to agree
        QTest::newRow("Yes") << true << "hrw_force_update" << "hrw_force_update_check" << 0 << false;
        // "If you do not reboot now, the Harrowdin update will be cancelled."
        QTest::newRow("No") << false << "hrw_force_update_check" << "hrw_force_update" << 3 << false;
        QTest::newRow("unattended") << true << "hrw_force_update_check" << "hrw_force_update" << 3 << true;
    }

    void rebootRequest()
    {
        QFETCH(bool, agree);
        QFETCH(QString, written);
        QFETCH(QString, notWritten);
        QFETCH(int, status);
        QFETCH(bool, unattended);
        makeWindow(1);
        m_Window->setUnattended(unattended);
        m_Window->show();
        startUpdate();
        const QString install = m_Env->root() + "/install";
        m_Config->m_InstallDir = install;
        const QString record = m_Env->root() + "/record";
        QVERIFY(writeRecorder(install + "/hrwclient_runscript.sh", record));
        QVERIFY(writeFile(tempFile(written), "stale"));

        BoxAnswerer answerer(agree ? QMessageBox::Yes : QMessageBox::No);
        // A post-install command asks for it from its pool thread.
        QVERIFY(writeFile(m_Config->m_TempDir + "/needs-reboot", "#!/bin/sh\nexit 1010\n"));
        const InstallCommand command{"needs-reboot", {}, true};
        PrePostInstallTaskSpecification task(&command, m_Config.get(), nullptr, 0.1);
        QCOMPARE(exitCodeAround([&] { task.execute(); }), status);
        QTRY_COMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
        if (unattended) {
            QCOMPARE(answerer.titles, QStringList());
        } else {
            QCOMPARE(answerer.titles, QStringList{"Confirm reboot"});
            QVERIFY(answerer.texts.value(0).startsWith("<p>A computer restart is required"));
            QCOMPARE(answerer.defaults, QList<QMessageBox::StandardButton>{QMessageBox::Yes});
        }
        QVERIFY(QFileInfo::exists(tempFile(written)));
        QCOMPARE(QFileInfo(tempFile(written)).size(), 0);
        QVERIFY(!QFileInfo::exists(tempFile(notWritten)));

        // The tree still finishing afterwards starts nothing.
        m_Root->finish();
        QTest::qWait(1500);
        QVERIFY(!QFileInfo::exists(record));
        QVERIFY(m_Window->isVisible());
    }

    void noticeThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a directory in the way") << "directory";
        QTest::newRow("a link planted under the name") << "link";
        QTest::newRow("a hard link planted under the name") << "hard link";
        QTest::newRow("a file of another user's") << "another user's file";
    }

    void noticeThatCannotBeWritten()
    {
        QFETCH(QString, planted);
        makeWindow();
        const QString target = m_Env->root() + "/victim";
        const QString notice = tempFile("hrw_force_update");
        QVERIFY(writeFile(target, "precious"));
        if (planted == "link")
            QVERIFY(QFile::link(target, notice));
        else if (planted == "hard link")
            QVERIFY(::link(QFile::encodeName(target).constData(), QFile::encodeName(notice).constData()) == 0);
        else if (planted == "directory")
            QVERIFY(QDir().mkpath(notice));
        else if (!writeFile(notice, "precious") || ::chown(QFile::encodeName(notice).constData(), 65534, 65534) != 0)
            QSKIP("only root can give a file to another user");

        BoxAnswerer answerer(QMessageBox::Yes);
        QCOMPARE(exitCodeAround([&] { m_Window->onRebootWithConfirmation(); }), 0);
        QVERIFY(details()->toPlainText().contains("Failed to store force update notice"));
        QCOMPARE(readFile(target), QByteArray("precious"));
        if (planted != "directory")
            QCOMPARE(readFile(notice), QByteArray("precious"));
    }

    void forceUpdateFilesRemovedInTheUpdaterStage_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<bool>("removed");
        QTest::newRow("updater stage") << 0 << true;
        QTest::newRow("client stage") << 1 << false;
    }

    void forceUpdateFilesRemovedInTheUpdaterStage()
    {
        QFETCH(int, clientUpdate);
        QFETCH(bool, removed);
        makeWindow(clientUpdate);
        QVERIFY(writeFile(tempFile("hrw_force_update"), ""));
        QVERIFY(writeFile(tempFile("hrw_force_update_check"), ""));
        StageHandover::removeRebootNotices(*m_Config);
        QCOMPARE(QFileInfo::exists(tempFile("hrw_force_update")), !removed);
        QCOMPARE(QFileInfo::exists(tempFile("hrw_force_update_check")), !removed);
        StageHandover::removeRebootNotices(*m_Config); // nothing left to delete is fine
    }

    void detailsShowHideAndScroll()
    {
        makeWindow(0, 0, "3.1.2");
        m_Window->updateVersionLabel();
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        // Forty lines do not fit into the view's maximum height of 100 pixels, so there is
        // something to scroll. They arrive while the view is hidden, and opening it still has to
        // show the newest line.
        for (int i = 0; i < 40; ++i)
            emit m_Window->engine()->message(QString("line %1").arg(i));
        QTRY_VERIFY(m_Window->height() > 100);
        // The size to come back to: opening the details may add height but no width, and closing
        // them must restore both values.
        const QSize closed = m_Window->size();
        auto *button = child<QPushButton>("detailsButton");

        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(details()->isVisible());
        QTRY_VERIFY(m_Window->height() > closed.height());
        QCOMPARE(m_Window->width(), closed.width());
        QScrollBar *bar = details()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QTRY_COMPARE(bar->value(), bar->maximum());

        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(!details()->isVisible());
        QTRY_COMPARE(m_Window->size(), closed);
    }

    void secondInstanceBringsTheWindowToFront_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("raised");
        QTest::newRow("#") << "#" << true;
        QTest::newRow("anything else") << "x" << false;
    }

    void secondInstanceBringsTheWindowToFront()
    {
        QFETCH(QString, message);
        QFETCH(bool, raised);
        makeWindow();
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        QWidget other;
        other.resize(100, 100);
        other.show();
        // Another window takes the activation first; otherwise the main window would already be
        // active and raising it would prove nothing.
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QVERIFY(!m_Window->isActiveWindow());

        QSignalSpy heard(m_Window->instanceChecker(), &SingleInstanceChecker::otherInstanceActivate);
        // The test plays the second instance within the same process. The query also delivers the
        // message to the window's own checker, and its true result shows that this checker was
        // found.
        QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(message));
        // Delivery needs the event loop, hence the wait. Both messages are heard, but only "#"
        // brings the window to the front.
        QTRY_COMPARE(heard.count(), 1);
        if (raised)
            QTRY_VERIFY(m_Window->isActiveWindow());
        else
            QVERIFY(other.isActiveWindow());
    }

signals:
    // Exists so that a signal spy can record what openUrl() receives.
    void urlOpened(QUrl url);

public slots:
    // The desktop services call this slot by its name, given as a string in
    // urlLabelOpensTheWebSite(), so renaming it here alone would go unnoticed by the compiler.
    void openUrl(const QUrl &url) { emit urlOpened(url); }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
