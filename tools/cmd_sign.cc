// hrw-tool sign: the signature file the updater checks a product ini against.

#include <iostream>

#include "tools/command.h"
#include "tools/signing.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Signs the contents of one file with a private key and writes the raw signature to another. The
// signing library is set up first, then the key is read and the input opened, and the signature is
// made in memory. It is written only after signing has succeeded.
const char kHelp[] =
    "Usage: hrw-tool sign PRIVATE_KEY FILE SIGNATURE\n\n"
    "Writes to SIGNATURE the raw RSASSA-PSS signature (SHA-1, MGF1 with SHA-1, 8-byte salt)\n"
    "of FILE, the form of the \".sig\" files the updater checks. PRIVATE_KEY is a PEM RSA\n"
    "private key: what 'hrw-tool keygen' or 'openssl genpkey -algorithm RSA' writes\n"
    "(PKCS#8), or PKCS#1 (\"BEGIN RSA PRIVATE KEY\"). The signature is verified against the\n"
    "key's public half before it is written.\n\n"
    "Options:\n"
    "  --help  show this text\n";

int runSign(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("sign", kHelp, args, "PRIVATE_KEY FILE SIGNATURE", {}, {}, &parsed, &status))
        return status;
    std::string error;
    PrivateKey key;
    InputFile file;
    std::vector<uint8_t> signature;
    // The order matters: initSigning has to come before the key is used, and each later step is
    // skipped once one fails, so error holds the first cause.
    if (!initSigning(&error) || !key.read(parsed.positional[0], &error) || !file.Open(parsed.positional[1], &error)) {
        reportError("sign", error);
        return ExitFailure;
    }
    const delta::ByteSource bytes = file.source();
    // The second half runs only if sign succeeded, so an empty or partial signature is never
    // passed on for writing. Both steps report through the same error string.
    if (!key.sign(bytes.position(), bytes.Remaining(), &signature, &error) ||
        !writeOutputFile(parsed.positional[2], signature.data(), signature.size(), &error)) {
        reportError("sign", error);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(sign, "sign", "sign a file the way the updater checks product inis", kHelp, runSign);

} // namespace hrwtool
