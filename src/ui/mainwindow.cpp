#include "ui/mainwindow.h"

#include "shell/configuration.h"
#include "shell/globals.h"
#include "shell/updateengine.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTextEdit>
#include <QVBoxLayout>

MainWindow *s_MainWindow = nullptr;

MainWindow::MainWindow(Configuration *config, QWidget *parent)
    : QMainWindow(parent)
    , m_Config(config)
{
    setObjectName(QStringLiteral("MainWindow"));
    s_MainWindow = this;
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_VersionLabel = new QLabel(central);
    m_Progress = new QProgressBar(central);
    m_Progress->setRange(0, 1000);
    m_Details = new QTextEdit(central);
    m_Details->setReadOnly(true);
    layout->addWidget(m_VersionLabel);
    layout->addWidget(m_Progress);
    layout->addWidget(m_Details);
    setCentralWidget(central);

    m_Engine = new UpdateEngine(m_Config, this);
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onMessage);
    connect(m_Engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_Engine, &UpdateEngine::fatalError, this, [this](const QString &t) { onFatalError(t, 2); });
    connect(m_Engine, &UpdateEngine::updateProgress, this,
            [this](double frac) { m_Progress->setValue(int(qMin(frac, 1.0) * 1000)); });
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Config, &Configuration::fatalError, this, [this](const QString &t) { onFatalError(t, 1); });
    connect(m_Config, &Configuration::ready, this, &MainWindow::onStartUpdate);
}

MainWindow::~MainWindow()
{
    if (s_MainWindow == this)
        s_MainWindow = nullptr;
}

void MainWindow::updateVersionLabel()
{
    m_VersionLabel->setText(m_Config->m_VersionName.isEmpty()
                                ? QString()
                                : tr("Update to Harrowdin %1").arg(m_Config->m_VersionName));
}

void MainWindow::delete_force_update_files()
{
    if (m_Config->m_ClientUpdate)
        return;
    QFile::remove(QDir::tempPath() + QLatin1Char('/') + forceUpdateFileName);
    QFile::remove(QDir::tempPath() + QLatin1Char('/') + forceUpdateCheckFileName);
}

void MainWindow::onStartUpdate()
{
    if (m_Started || !m_Config->m_Ready)
        return;
    m_Started = true;
    updateVersionLabel();
    if (m_Engine->initialize())
        m_Engine->startUpdate();
}

void MainWindow::onMessage(const QString &text)
{
    m_Details->append(text);
}

void MainWindow::onError(const QString &text)
{
    m_Details->append(text);
    QMessageBox::critical(this, tr("Error"), text);
}

void MainWindow::onFatalError(const QString &text, int status)
{
    QMessageBox::critical(this, tr("Error"), text);
    QCoreApplication::exit(status);
}

void MainWindow::onUpdateFinished()
{
    close();
}

void MainWindow::onUpdateCanceled()
{
    m_Details->append(tr("The update did not complete."));
}
