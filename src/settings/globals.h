#pragma once

#include <QString>
#include <QStringList>

// Program-wide constants.

// Installed files whose name is listed here are made executable after replacement.
extern const QStringList executableNames;
// Installed files whose complete suffix is listed here are made executable too.
extern const QStringList librarySuffixes;
extern const QString logTimestampFormat;
extern const QString forceUpdateFileName;
extern const QString forceUpdateCheckFileName;
