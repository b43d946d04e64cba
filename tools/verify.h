#pragma once

// hrw-tool verify: a published release checked as an updater would check it, with the
// updater's own code (signature check, product ini parser and plan, packed-file reader,
// patch applier).

#include <ostream>
#include <string>

namespace hrwtool {

struct VerifyOptions
{
    std::string releaseDir; // the update file server's directory: VERSION/ lies in it
    int version = 0;
    std::string publicKeyPath; // DER PKCS#1 RSAPublicKey, as HRW_UPDATE_PUBLIC_KEY
    std::string fromTree;      // an installation to apply the patches to; may be empty
};

// Writes one line per check to `out`; stops at the first fault, which *fault then names.
bool verifyRelease(const VerifyOptions &options, std::ostream &out, std::string *fault);

} // namespace hrwtool
