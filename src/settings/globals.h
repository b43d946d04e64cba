#pragma once

#include <QString>
#include <QStringList>
#include <string>

// Program-wide constants and values, set up before main() runs.

// Installed files whose name is listed here are made executable after replacement.
extern const QStringList executableNames;
// Installed files whose complete suffix is listed here are made executable too.
extern const QStringList librarySuffixes;
extern const QString logTimestampFormat;
extern const QString forceUpdateFileName;
extern const QString forceUpdateCheckFileName;
// Base URL of every file download; always ends with "/". Set once by getUpdateChannel().
extern QString updateBaseUrl;
// The version server's query URL (a deployment setting; tests point it at a local server)
// and an empty byte string.
extern std::string versionQueryUrl;
extern const std::string emptyByteString;
// How long the version query waits for the next data before it gives up (tests shorten it).
extern int versionQueryTimeoutMs;
