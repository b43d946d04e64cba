#include "settings/versionreplycheck.h"

#include "buildconfig.h"
#include "signing/crypt.h"
#include "versioncheck/versiondecoder.h"

#include <QDateTime>
#include <QDebug>

#include <cstring>

bool signedVersionsRequired()
{
    return HRW_REQUIRE_SIGNED_VERSIONS != 0;
}

VersionReplyVerdict checkVersionReply(const QByteArray &body, const UpdateVersions &unsignedVersions,
                                      const UpdateState::State &state, bool requireSigned, qint64 now)
{
    VersionReplyVerdict verdict;
    VersionInfo info;
    if (!body.isEmpty() && decodeVersions(body.constData(), body.size(), info) != 0) {
        verdict.reason = QStringLiteral("The version reply cannot be read");
        return verdict;
    }
    if (!info.hasSignature) {
        if (state.replySeen || requireSigned) {
            verdict.reason = state.replySeen
                                 ? QStringLiteral("The version reply is not signed, but a signed one was taken before")
                                 : QStringLiteral("The version reply is not signed");
            return verdict;
        }
        verdict.accepted = true;
        verdict.versions = unsignedVersions;
        return verdict;
    }
    verdict.isSigned = true;
    // The query may answer before the session has set up the cryptography; setting it up
    // again changes nothing.
    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        verdict.reason = QString::fromStdString(e.what());
        return verdict;
    }
    QByteArray message(signedVersionsContext);
    message.append(info.signedVersions.data(), int(info.signedVersions.size()));
    if (!verifyWithUpdateKey(SignatureHash::Sha256, reinterpret_cast<const unsigned char *>(message.constData()),
                             message.size(), reinterpret_cast<const unsigned char *>(info.signature.data()),
                             info.signature.size())) {
        verdict.reason = QStringLiteral("The version reply's signature does not verify");
        return verdict;
    }
    VersionInfo signedInfo;
    if (decodeSignedVersions(info.signedVersions, signedInfo) != 0) {
        verdict.reason = QStringLiteral("The version reply's signed part cannot be read");
        return verdict;
    }
    verdict.sequence = signedInfo.sequence;
    verdict.expires = signedInfo.expires;
    if (state.replySeen && signedInfo.sequence < state.replySequence) {
        verdict.reason = QStringLiteral("The version reply is older (number %1) than one taken before (number %2)")
                             .arg(signedInfo.sequence)
                             .arg(state.replySequence);
        return verdict;
    }
    if (signedInfo.expires <= now) {
        verdict.reason = QStringLiteral("The version reply expired at %1")
                             .arg(QDateTime::fromSecsSinceEpoch(signedInfo.expires, Qt::UTC).toString(Qt::ISODate));
        return verdict;
    }
    for (const std::string &name : signedInfo.channelNames) {
        const auto &entry = signedInfo.channels.at(name);
        verdict.versions.insert(QString::fromStdString(name),
                                qMakePair(int(entry.first), QString::fromStdString(entry.second)));
    }
    verdict.accepted = true;
    return verdict;
}
