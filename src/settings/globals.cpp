#include "settings/globals.h"

const QString logTimestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");
