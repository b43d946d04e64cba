#pragma once

#include <QString>
#include <QStringList>

// The updater's command line, read here and written here: what the client or a user starts it
// with, and what the updater stage starts the new updater with.
//   update                                          the updater stage, version from the server
//   update CLIENTTYPE VERSION                       the same, for that package and version
//   update --nouser [CLIENTTYPE VERSION [NAME|#]]   the updater stage
//   update --clientupdate [CLIENTTYPE VERSION [NAME|#]]  the client stage
//   update --help | -h | --version                  tells and ends, starting nothing
// read() is lenient (elements after the name are ignored; so is an option followed by one
// argument only, and any other command line); check() is what main runs first and refuses
// every command line but these.
struct UpdaterCommandLine
{
    enum Request { Update, Help, Version, Malformed };

    static const QString clientStageOption; // "--clientupdate"
    static const QString noUserOption;      // "--nouser"
    static const QString noVersionName;     // "#"

    bool clientStage = false;
    // An option was given (--nouser or --clientupdate).
    bool option = false;
    // A client type and a version text were given (not yet checked to be a number).
    bool typeAndVersion = false;
    QString clientType;
    QString version;
    // Empty when none was given, "#" was, or the name was refused (refusedName then holds it).
    QString versionName;
    QString refusedName;

    // Reads the arguments, element 0 the program.
    static UpdaterCommandLine read(const QStringList &args);
    // What the arguments (element 0 the program) ask for; for Malformed, `problem` says why.
    static Request check(const QStringList &args, QString *problem = nullptr);
    // The accepted command lines, the environment switches and the exit statuses.
    static QString usage();
    // Before anything else runs: answers --help and --version on stdout (0), refuses a
    // malformed command line with the usage on stderr (1); -1 when an update is asked for.
    static int answerWithoutUpdate(int argc, char **argv);
    // The arguments (without the program) that start the client stage of `version` for the
    // client package; a name that may not be handed on (Configuration::isSafeVersionName) is
    // given as "#".
    static QStringList clientStageArguments(int version, const QString &versionName);
    // Whether argv starts the client stage; for what runs before QApplication exists.
    static bool isClientStage(int argc, char **argv);
    // Before QApplication parses argv: a version name that is not safe becomes "#", so that
    // Qt never takes it for one of its own options.
    static void guardVersionName(int argc, char **argv);
};
