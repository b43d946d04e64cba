#pragma once

#include <QString>
#include <QStringList>

// Program-wide constants.

extern const QString logTimestampFormat;
