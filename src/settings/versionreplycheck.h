#pragma once

#include "settings/updatestate.h"
#include "versioncheck/updateversions.h"

#include <QByteArray>
#include <QString>

// The version reply as the updater takes it. A signed reply is used only for what its signed
// part says, once the signature by the update key holds; it is refused when it is older (a
// lower sequence number) than one taken before, or expired. An unsigned reply is refused once
// a signed one was taken, or always when signed replies are required.
struct VersionReplyVerdict
{
    bool accepted = false;
    UpdateVersions versions; // what to use when accepted
    QString reason;          // why not, when refused
    bool isSigned = false;
    quint64 sequence = 0;
    qint64 expires = 0;
};

// `body` is the reply as received, `unsignedVersions` what its unsigned fields say; `now` in
// seconds since 1970, UTC.
VersionReplyVerdict checkVersionReply(const QByteArray &body, const UpdateVersions &unsignedVersions,
                                      const UpdateState::State &state, bool requireSigned, qint64 now);
// Whether this build refuses unsigned replies from the start (HRW_REQUIRE_SIGNED_VERSIONS).
bool signedVersionsRequired();
