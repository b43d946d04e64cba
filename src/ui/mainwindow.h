#pragma once

#include <QMainWindow>

class Configuration;
class QLabel;
class QProgressBar;
class QTextEdit;
class UpdateEngine;

// The updater's only window. Minimal form: heading, progress bar and details.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(Configuration *config, QWidget *parent = nullptr);
    ~MainWindow() override;

    void updateVersionLabel();
    void delete_force_update_files();
    UpdateEngine *engine() const { return m_Engine; }

public slots:
    void onStartUpdate();

private slots:
    void onMessage(const QString &text);
    void onError(const QString &text);
    void onFatalError(const QString &text, int status);
    void onUpdateFinished();
    void onUpdateCanceled();

private:
    Configuration *m_Config;
    UpdateEngine *m_Engine;
    QLabel *m_VersionLabel;
    QProgressBar *m_Progress;
    QTextEdit *m_Details;
    bool m_Started = false;
};

extern MainWindow *s_MainWindow;
