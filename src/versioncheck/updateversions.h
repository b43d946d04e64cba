#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

// Channel name -> (version number as decimal text, display text). Empty: no usable answer.
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

// The entry of a channel code (0 stable, 1 beta, 2 alpha); two empty strings when the
// code is unknown or the channel is not in the answer.
QPair<QString, QString> versionForChannel(const UpdateVersions &versions, int channel);
