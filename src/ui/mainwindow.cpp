#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "buildconfig.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"
#include "shell/singleinstancechecker.h"
#include "shell/stagehandover.h"
#include "shell/updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <cstdio>


namespace {
// Error boxes share the context of the other program-wide error texts.
QString errorTitle()
{
    return QCoreApplication::translate("QObject", "Error");
}

// Every box waits for a user: the tests that interrupt the updater must see none.
void aboutToAsk(const QString &text)
{
    // Call this before opening the box, because exec() returns only after an answer.
    TestHooks::event("box", text);
}

// Error texts carry what servers answered and what the unsigned version reply named: they
// are shown as they are, never as rich text.
void showError(QWidget *parent, const QString &title, const QString &text,
               QMessageBox::StandardButton button = QMessageBox::Ok)
{
    QMessageBox box(QMessageBox::Critical, title, text, button, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// QTextEdit::append would guess rich text from the first tag in the line.
void appendPlainText(QTextEdit *view, const QString &text)
{
    QScrollBar *bar = view->verticalScrollBar();
    // Read before the insertion, which can raise the maximum. A reader who has scrolled up keeps
    // the place; only a view already at its end follows the new text.
    const bool atBottom = bar->value() >= bar->maximum();
    // Works on the document itself, so the text goes to the end wherever the view's own cursor
    // stands.
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already holds one block; a second would leave a blank first line.
    if (!view->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (atBottom)
        bar->setValue(bar->maximum());
}
} // namespace

MainWindow::MainWindow(Configuration *config)
    : QWidget(nullptr)
    , ui(new Ui::MainWindow)
    , m_Config(config)
    , m_Engine(new UpdateEngine(config, this))
{
    // The pictures live in this static library; make sure the linker keeps them.
    Q_INIT_RESOURCE(harrowdin);

    connect(m_Engine, &UpdateEngine::error, this, [this](const QString &text) {
        appendPlainText(ui->outputTextEdit, text);
        aboutToAsk(text);
        tellError(errorTitle(), text);
    });
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this, [this](double doneFrac) {
        // A retried session starts its count again; the bar waits until it has passed the
        // point the failed run had reached.
        const int value = int(doneFrac * 1000);
        if (value >= m_ProgressFloor) {
            m_ProgressFloor = 0;
            ui->totalProgressBar->setValue(value);
        }
    });
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    m_Clock.start();

    ui->setupUi(this);
    ui->copyrightLabel->setText(
        QStringLiteral("<span style=\"font-size:small\">%1 &middot; <a href=\"%2\">%3</a></span>")
            .arg(footerText().toHtmlEscaped(), makerWebSite().toHtmlEscaped(),
                 QUrl(makerWebSite()).host().toHtmlEscaped()));

    // Queued, so that it runs after the toggle has shown the view: opening the details
    // shows the newest lines.
    connect(
        ui->detailsButton, &QPushButton::clicked, this,
        [this] {
            if (ui->outputTextEdit->isVisible()) {
                QScrollBar *bar = ui->outputTextEdit->verticalScrollBar();
                bar->setValue(bar->maximum());
            }
        },
        Qt::QueuedConnection);

    ui->banner->setUrl(makerWebSite());
    ui->harrowdinLabel->setUrl(makerWebSite());
    ui->harrowdinLabel->hide();
    ui->outputTextEdit->hide();

    m_InstanceChecker = new SingleInstanceChecker(this);
    connect(m_InstanceChecker, &SingleInstanceChecker::otherInstanceActivate, this, [this](const QString &message) {
        qDebug() << "otherInstanceActivate" << message;
        if (message != QLatin1String("#"))
            return;
        raise();
        activateWindow();
    });

    connect(m_Config, &Configuration::fatalError, this, [this](const QString &text) {
        aboutToAsk(text);
        tellError(errorTitle(), text);
        m_Ending = true;
        QCoreApplication::exit(1);
    });
    connect(m_Config, &Configuration::ready, this, &MainWindow::onStartUpdate);
    // The version the server named: the heading says what the update goes to.
    connect(m_Config, &Configuration::ready, this, &MainWindow::updateVersionLabel);
    // Before the configuration ends the session with status 1.
    connect(m_Config, &Configuration::versionQueryFailed, this, [this](const QString &reason) {
        aboutToAsk(QStringLiteral("version query failed"));
        tellError(QObject::tr("Error"),
                  QObject::tr("The latest client version could not be found out.") + QLatin1Char('\n') + reason, true);
    });
    connect(m_Config, &Configuration::rebootRequested, this, &MainWindow::onRebootWithConfirmation);

    centreOnScreen();
}

MainWindow::~MainWindow()
{
    // The Ui object is a plain struct without a QObject parent, so it needs its own delete; the
    // widgets it points to are children of the window.
    delete ui;
}

QString MainWindow::makerWebSite()
{
    return QString::fromUtf8(HRW_MAKER_WEB_SITE);
}

QString MainWindow::footerText()
{
    return QString::fromUtf8(HRW_FOOTER_TEXT);
}

void MainWindow::centreOnScreen()
{
    // Null when no screen is present; the window then stays where it is.
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
}

void MainWindow::updateVersionLabel()
{
    QString channel;
    switch (m_Config->m_Channel) {
    case 0: channel = tr("Stable"); break;
    case 1: channel = tr("Beta"); break;
    case 2: channel = tr("Alpha"); break;
    default: break;
    }

    // The name comes from the unsigned version reply or the command line: text, not markup. A
    // version known only by its number is named by that.
    const QString version = !m_Config->m_VersionName.isEmpty() ? m_Config->m_VersionName
                            : m_Config->m_Version != 0        ? QString::number(m_Config->m_Version)
                                                              : QString();
    QString html;
    if (!version.isEmpty())
        html = QStringLiteral("<div style=\"font-weight:bold;font-size:large\">")
               + tr("Update to Harrowdin %1").arg(version.toHtmlEscaped()) + QStringLiteral("</div>");
    html += QStringLiteral("<div style=\"margin-top:0.2em\">")
            + tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QStringLiteral("</div>");
    // The first stage updates only the updater: said plainly, so that nobody takes its end for
    // the client's.
    QString step;
    if (m_Config->m_ClientUpdate)
        step = tr("Step two of two: updating the Harrowdin client");
    else if (version.isEmpty())
        step = tr("Step one of two: updating the updater first");
    else
        step = tr("Step one of two: updating the updater first, on the way to %1").arg(version.toHtmlEscaped());
    html += QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">") + step + QStringLiteral("</div>");
    ui->versionLabel->setText(html);
}

void MainWindow::showEvent(QShowEvent *event)
{
    // The version label gets its final height from the layout, which is done by the time the
    // window is shown. The picture, hidden by the constructor, appears only now, limited to a
    // square of that height.
    QWidget::showEvent(event);
    const int h = ui->versionLabel->height();
    ui->harrowdinLabel->setMaximumWidth(h);
    ui->harrowdinLabel->setMaximumHeight(h);
    ui->harrowdinLabel->show();
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << (m_UpdateFinished ? "true" : "false") << (m_UpdateStarted ? "true" : "false");
    if (m_UpdateFinished || m_UpdateStarted)
        return;
    if (m_Engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->m_Ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (m_Engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_UpdateStarted = true;
        m_Engine->startUpdate();
    } else if (m_Unattended && !m_Ending) {
        // The session could not begin (what it told went to stderr); nobody is there to close
        // the window.
        QCoreApplication::exit(3);
    }
}

void MainWindow::tellError(const QString &title, const QString &text, bool abortButton)
{
    if (!m_Unattended) {
        showError(this, title, text, abortButton ? QMessageBox::Abort : QMessageBox::Ok);
        return;
    }
    fprintf(stderr, "update: %s\n", text.toLocal8Bit().constData());
    fflush(stderr);
}

void MainWindow::onAppendText(QString text)
{
    appendPlainText(ui->outputTextEdit, text);
    if (m_Unattended) {
        fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
        fflush(stdout);
    }
    // The log then tells what the user read, also where nobody saw the window.
    qDebug().noquote() << "Details:" << text;
}

void MainWindow::onFatalError(QString errorMessage)
{
    aboutToAsk(errorMessage);
    tellError(errorTitle(), errorMessage);
    m_Ending = true;
    QCoreApplication::exit(2);
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_UpdateFinished = true;
    if (m_RebootPending)
        return;
    QTimer::singleShot(1000, this, [this] {
        if (StageHandover::startNextStage(*m_Config)) {
            m_EndStatus = 0;
            close();
            return;
        }
        // The session stays as it is: the next start of the updater continues it.
        const QString text = tr("Could not start the new updater in %1. The update continues at the next start "
                               "of the updater.")
                             .arg(m_Config->m_TempDir);
        onAppendText(text);
        aboutToAsk(text);
        tellError(errorTitle(), text);
        QCoreApplication::exit(2);
    });
}

void MainWindow::onUpdateCanceled()
{
    if (m_CloseRequested) {
        QCoreApplication::exit(3);
        return;
    }
    m_UpdateFinished = false;
    const QString reason = m_Engine->failureReason();
    if (m_Engine->state() == UpdateEngine::CANCELED)
        m_Engine->resetSession();
    onAppendText(tr("Update cancelled"));
    // The bar stays where the update stopped: what was fetched is kept for the next run.
    ui->totalProgressBar->setFormat(QStringLiteral("%p%"));
    if (m_CancelBoxShown)
        return;
    m_CancelBoxShown = true;
    // The first reason the update stopped for, as the step that stopped told it.
    const QString text = reason.isEmpty() ? tr("The update did not complete. Push \"Details\" to check reasons.")
                                          : reason;
    aboutToAsk(text);
    if (m_Unattended) {
        tellError(tr("Update failed"), text);
        QCoreApplication::exit(3);
        return;
    }
    QMessageBox box(QMessageBox::Critical, tr("Update failed"), text, QMessageBox::Retry | QMessageBox::Close, this);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(tr("Retry goes on with the files already downloaded. Close ends the update; the next "
                              "start of the updater goes on from there too."));
    box.setDefaultButton(QMessageBox::Retry);
    // Escape and the box's own close button mean Close.
    box.setEscapeButton(QMessageBox::Close);
    const int answer = box.exec();
    m_CancelBoxShown = false;
    if (answer == QMessageBox::Retry) {
        // Queued: the ended root is released first, with whatever it held of the installation.
        QMetaObject::invokeMethod(this, &MainWindow::retryUpdate, Qt::QueuedConnection);
        return;
    }
    m_EndStatus = 3;
    QCoreApplication::exit(3);
}

void MainWindow::retryUpdate()
{
    qDebug() << "Retrying the update";
    m_ProgressFloor = ui->totalProgressBar->value();
    m_UpdateStarted = false;
    onStartUpdate();
}

QString MainWindow::transferText(quint64 done, quint64 total, double bytesPerSecond)
{
    // Decimal units, as download managers and file sizes on disk are usually told.
    const auto unitFor = [](double bytes) -> QPair<double, QString> {
        if (bytes >= 1e9)
            return {1e9, tr("GB")};
        if (bytes >= 1e6)
            return {1e6, tr("MB")};
        return {1e3, tr("kB")};
    };
    const auto amount = unitFor(double(total));
    const auto rate = unitFor(bytesPerSecond);
    return tr("%1 of %2 %3, %4 %5/s")
        .arg(double(done) / amount.first, 0, 'f', 1)
        .arg(double(total) / amount.first, 0, 'f', 1)
        .arg(amount.second)
        .arg(bytesPerSecond / rate.first, 0, 'f', 1)
        .arg(rate.second);
}

void MainWindow::onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading)
{
    QProgressBar *bar = ui->totalProgressBar;
    if (!downloading || total == 0) {
        m_Rate.clear();
        bar->setFormat(QStringLiteral("%p%"));
        return;
    }
    m_Rate.add(m_Clock.elapsed(), speed);
    bar->setFormat(QStringLiteral("%p% \u2013 ") + transferText(qMin(done, total), total, m_Rate.bytesPerSecond()));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_Engine->isSessionActive()) {
        event->accept();
        return;
    }
    // The window stays open while the engine cancels; onUpdateCanceled() quits later. Further
    // attempts to close after a Yes are ignored without asking again.
    event->ignore();
    if (m_CloseRequested)
        return;
    aboutToAsk(QStringLiteral("abort?"));
    const auto answer = QMessageBox::question(this, tr("Question"),
                                              tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        // Set before cancelUpdate(), since the cancellation may be reported from within that call.
        m_CloseRequested = true;
        m_Engine->cancelUpdate();
    }
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_RebootPending = true;
    aboutToAsk(QStringLiteral("reboot?"));
    // Unattended, nobody agrees: the computer is not restarted behind anyone's back.
    const auto answer =
        m_Unattended
            ? QMessageBox::No
            : QMessageBox::question(
                  this, tr("Confirm reboot"),
                  tr("<p>A computer restart is required to proceed with the client update. If you do not reboot now, "
                     "the Harrowdin update will be cancelled.</p><p>Do you want to reboot now?</p>"),
                  QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (m_Unattended)
        tellError(tr("Confirm reboot"), QStringLiteral("A computer restart is required to proceed with the client "
                                                       "update; unattended, the update is cancelled instead."));
    if (!StageHandover::storeRebootNotice(answer == QMessageBox::Yes)) {
        const QString text = QStringLiteral("Failed to store force update notice");
        appendPlainText(ui->outputTextEdit, text);
        qDebug() << text;
    }
    if (answer != QMessageBox::Yes) {
        // "If you do not reboot now, the Harrowdin update will be cancelled."
        QCoreApplication::exit(3);
        return;
    }
    QApplication::beep();
    m_EndStatus = 0;
    QCoreApplication::quit();
}
