/*
 * Defines the constants that globals.h declares. The two lists are built during static
 * initialization, so a static initializer in another source file cannot rely on them.
 */
#include "settings/globals.h"

const QStringList executableNames = {
    QStringLiteral("hrwclient_linux_x86"), QStringLiteral("hrwclient_linux_amd64"),
    QStringLiteral("hrwclient_runscript.sh"), QStringLiteral("update"),
    QStringLiteral("error_report"), QStringLiteral("package_inst"),
    QStringLiteral("QtWebEngineProcess"),
};

// A complete suffix starts at the first dot: libx.so.1 gives "so.1", which is listed, while
// libx.so.1.2 gives "so.1.2", which is not.
const QStringList librarySuffixes = {
    QStringLiteral("so"), QStringLiteral("so.0"), QStringLiteral("so.1"),
    QStringLiteral("so.4"), QStringLiteral("so.5"),
};

const QString logTimestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");
const QString forceUpdateFileName = QStringLiteral("hrw_force_update");
const QString forceUpdateCheckFileName = QStringLiteral("hrw_force_update_check");
