#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

#include <optional>

// Channel name -> (version number, display text). Empty: no usable answer.
typedef QHash<QString, QPair<int, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

// The entry of a channel code (0 stable, 1 beta, 2 alpha); none when the code is unknown or
// the channel is not in the answer.
std::optional<QPair<int, QString>> versionForChannel(const UpdateVersions &versions, int channel);
