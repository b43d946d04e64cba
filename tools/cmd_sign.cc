// hrw-tool sign: the signature file the updater checks a product ini against.

#include <iostream>

#include "tools/command.h"
#include "tools/signing.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool sign PRIVATE_KEY FILE SIGNATURE\n\n"
    "Writes to SIGNATURE the raw RSASSA-PSS signature (SHA-1, MGF1 with SHA-1, 8-byte salt)\n"
    "of FILE, the form of the \".sig\" files the updater checks. PRIVATE_KEY is a PEM RSA\n"
    "private key: what 'hrw-tool keygen' or 'openssl genpkey -algorithm RSA' writes\n"
    "(PKCS#8), or PKCS#1 (\"BEGIN RSA PRIVATE KEY\"). Beside it, SIGNATURE + \"256\" gets the\n"
    "RSASSA-PSS signature with SHA-256 (MGF1 with SHA-256, 32-byte salt) by the same key, the\n"
    "\".sig256\" file new updaters require for the client's product ini. Each signature is\n"
    "verified against the key's public half before it is written.\n\n"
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
    if (!initSigning(&error) || !key.read(parsed.positional[0], &error) || !file.Open(parsed.positional[1], &error)) {
        reportError("sign", error);
        return ExitFailure;
    }
    const delta::ByteSource bytes = file.source();
    std::vector<uint8_t> signature256;
    if (!key.sign(bytes.position(), bytes.Remaining(), &signature, &error) ||
        !key.sign(bytes.position(), bytes.Remaining(), &signature256, &error, SignatureHash::Sha256) ||
        !writeOutputFile(parsed.positional[2], signature.data(), signature.size(), &error) ||
        !writeOutputFile(parsed.positional[2] + "256", signature256.data(), signature256.size(), &error)) {
        reportError("sign", error);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(sign, "sign", "sign a file the way the updater checks product inis", kHelp, runSign);

} // namespace hrwtool
