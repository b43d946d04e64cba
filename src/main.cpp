#include "productini/filenames.h"
#include "settings/commandline.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"
#include "shell/display.h"
#include "shell/logfile.h"
#include "shell/singleinstancechecker.h"
#include "shell/stagehandover.h"
#include "shell/updateengine.h"
#include "ui/mainwindow.h"
#include "versioncheck/updateversions.h"

#include <google/protobuf/stubs/common.h>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char **argv)
{
#if defined(__GLIBC__)
    // glibc gives every thread that allocates a heap of its own, up to eight per core, and
    // once a large block is freed it keeps up to twice that block free at the top of each
    // heap. The pool threads, one per core, then held tens of megabytes beside the file
    // being patched. Two heaps that give back what is freed above 128 KiB keep the updater
    // near what it uses.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
    // Before anything is written: --help, --version and a command line that is none of the
    // accepted ones end here, and so does a window that could not be shown.
    if (const int status = UpdaterCommandLine::answerWithoutUpdate(argc, argv); status >= 0)
        return status;
    QString noDisplay;
    if (!Display::available(&noDisplay)) {
        fprintf(stderr, "%s\n", Display::missingLine(noDisplay).toLocal8Bit().constData());
        return 1;
    }
    TestHooks::start(argc, argv);
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    qRegisterMetaType<UpdateVersions>("UpdateVersions");

    s_LogFile = new LogFile;
    s_LogFile->open();
    qInstallMessageHandler(messageHandler);

    // Qt takes options from anywhere on the command line: an unsafe version name must not
    // reach it.
    UpdaterCommandLine::guardVersionName(argc, argv);
    auto *app = new QApplication(argc, argv);
    const QString appDir = QCoreApplication::applicationDirPath();
    qDebug() << "Harrowdin updater started";

    // An interrupted installation first gets its moved-aside files back: some of them carry
    // the names of old files removed here. While another updater installs, or when the journal
    // is not settled, nothing here is touched.
    QStringList recoveryReport;
    const InstallJournal::Recovery recovery = UpdateEngine::recoverAndRemoveOldFiles(appDir, &recoveryReport);

    if (SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        delete app;
        return 0;
    }

    const QString locale = QLocale::system().name();
    auto *translator = new QTranslator;
    translator->load(appDir + QLatin1Char('/') + filenames::translations + QLatin1Char('/') + filenames::updaterTranslation
                     + locale);
    QCoreApplication::installTranslator(translator);
    auto *qtTranslator = new QTranslator;
    qtTranslator->load(appDir + QLatin1Char('/') + filenames::translations + QLatin1Char('/') + filenames::qtTranslation
                       + locale);
    QCoreApplication::installTranslator(qtTranslator);

    auto *config = new Configuration;
    config->m_RecoveryReport = recoveryReport;
    config->m_StartRecovery = recovery;
    auto *window = new MainWindow(config);
    // Nobody can answer a box there: it is told on stderr and a failure ends the program.
    const QString platform = QGuiApplication::platformName();
    window->setUnattended(platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"));

    int result;
    if (!config->parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        result = 1;
    } else {
        QTimer::singleShot(2000, window, &MainWindow::onStartUpdate);
        window->updateVersionLabel();
        window->show();
        StageHandover::removeRebootNotices(*config);
        result = app->exec();
        // The window closed: whether the update had finished tells the status.
        if (result == 0)
            result = window->endStatus();
        s_LogFile->close();
        google::protobuf::ShutdownProtobufLibrary();
    }

    delete window;
    delete config;
    delete qtTranslator;
    delete translator;
    delete app;
    return result;
}
