#pragma once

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

    // The maker's web site and the footer's notice, as configured for this build.
    static QString makerWebSite();
    static QString footerText();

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

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void centreOnScreen();

    Ui::MainWindow *ui;
    Configuration *m_Config;
    UpdateEngine *m_Engine;
    bool m_UpdateFinished = false;
    bool m_CloseRequested = false;
    bool m_UpdateStarted = false;
    bool m_RebootPending = false;
    bool m_CancelBoxShown = false;
    SingleInstanceChecker *m_InstanceChecker = nullptr;
};

