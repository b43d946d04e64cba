#pragma once

#include "shell/transferrate.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class Configuration;
class SingleInstanceChecker;
class UpdateEngine;

namespace Ui {
class MainWindow;
}

// The updater's only window: heading, banner, one progress bar and a details view.
// It owns the update engine and the single-instance guard, decides when the update
// starts, and shows what the hand-over to the next stage (StageHandover) tells.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(Configuration *config);
    ~MainWindow() override;

    void updateVersionLabel();

    UpdateEngine *engine() const { return m_Engine; }
    SingleInstanceChecker *instanceChecker() const { return m_InstanceChecker; }
    // Whether the cancellation box is open: a second cancellation then shows no second box.
    bool cancelBoxShown() const { return m_CancelBoxShown; }

    // Without a display nobody answers a box: what it would say goes to stderr, the details
    // to stdout, and a failure ends the program with status 3 instead of waiting.
    void setUnattended(bool unattended) { m_Unattended = unattended; }
    // The exit status once the window has closed: 0 when the update finished (or the user
    // agreed to restart the computer for it), 3 when it failed or was abandoned.
    int endStatus() const { return m_EndStatus; }

    // The maker's web site and the footer's notice, as configured for this build.
    static QString makerWebSite();
    static QString footerText();
    // "12.4 of 38.0 MB, 3.1 MB/s": what the bar says beside its percentage while downloading.
    static QString transferText(quint64 done, quint64 total, double bytesPerSecond);

public slots:
    void onRebootWithConfirmation();

private slots:
    void onFatalError(QString errorMessage);

public slots:
    // Public because main's start timer calls it too.
    void onStartUpdate();

private slots:
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading);
    // The failure box's Retry: the same session again, with what it has already fetched.
    void retryUpdate();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void centreOnScreen();
    // Shows an error box, or tells the text on stderr when unattended.
    void tellError(const QString &title, const QString &text, bool abortButton = false);

    Ui::MainWindow *ui;
    Configuration *m_Config;
    UpdateEngine *m_Engine;
    bool m_UpdateFinished = false;
    bool m_CloseRequested = false;
    bool m_UpdateStarted = false;
    bool m_RebootPending = false;
    bool m_CancelBoxShown = false;
    bool m_Unattended = false;
    // A fatal error has ended the event loop with its status.
    bool m_Ending = false;
    int m_EndStatus = 3;
    SingleInstanceChecker *m_InstanceChecker = nullptr;
    TransferRate m_Rate;
    int m_ProgressFloor = 0; // a retry's bar moves once its run has passed this value
    QElapsedTimer m_Clock;
};

