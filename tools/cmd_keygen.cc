// hrw-tool keygen: a new signing key pair.

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include "tools/command.h"
#include "tools/signing.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Makes an RSA key pair and stores the two halves in separate files, the private one under
// stricter rules. Both encodings are produced in memory before either file is created, so a failed
// key generation leaves nothing on disk. The private file is written first and removed again if
// the public one cannot be written, so the command leaves either a pair or an error.
const char kHelp[] =
    "Usage: hrw-tool keygen [--bits N] PRIVATE_KEY PUBLIC_KEY_DER\n\n"
    "Makes a new RSA key pair for signing updates. PRIVATE_KEY receives the private key as\n"
    "PEM (PKCS#8, readable by openssl), readable by its owner only; it is never overwritten.\n"
    "PUBLIC_KEY_DER receives the public key as DER PKCS#1 RSAPublicKey, the file the build\n"
    "setting HRW_UPDATE_PUBLIC_KEY names (see docs/signing.md).\n\n"
    "Options:\n"
    "  --bits N  modulus size, a multiple of 8 from 1024 to 4096 (default 2048)\n"
    "  --help    show this text\n";

// Creates path, which must not exist yet, readable and writable by its owner only.
bool writeSecretFile(const std::string &path, const std::string &data, std::string *error)
{
    // O_EXCL makes the call fail if anything has the name already, even if it appeared after the
    // caller's own check. The mode is given at creation, so the file never exists with wider
    // permissions.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked, so done counts what was accepted and the next
        // round continues from there.
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is treated as a failure too; going round again could loop without end.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The data is flushed only when all of it was written.
    const bool ok = done == data.size() && fsync(fd) == 0;
    // close may change errno, so the cause of an earlier failure is kept for the message.
    const int savedErrno = errno;
    // close stands first in the condition so that the descriptor is released whether or not the
    // writing succeeded.
    if (close(fd) != 0 || !ok) {
        *error = "cannot write '" + path + "': " + std::strerror(ok ? errno : savedErrno);
        // Removes the incomplete key, which would otherwise also make the next attempt fail at
        // O_EXCL.
        unlink(path.c_str());
        return false;
    }
    return true;
}

int runKeygen(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("keygen", kHelp, args, "PRIVATE_KEY PUBLIC_KEY_DER", {}, {"--bits"}, &parsed, &status))
        return status;
    int bits = 2048;
    for (const auto &option : parsed.options) {
        if (!parseInt(option.second, &bits)) {
            reportError("keygen", "--bits needs a number, not '" + option.second + "'");
            return ExitUsage;
        }
    }
    std::string error;
    // Runs once after the loop, on the default or the last value given, so the range rule lives in
    // one place.
    if (!validKeyBits(bits, &error)) {
        reportError("keygen", error);
        return ExitUsage;
    }
    const std::string &privatePath = parsed.positional[0];
    const std::string &publicPath = parsed.positional[1];
    // An early answer before the costly key generation. The exclusive create in writeSecretFile is
    // what enforces the rule.
    if (access(privatePath.c_str(), F_OK) == 0) {
        reportError("keygen", "'" + privatePath + "' already exists; a private key is never overwritten");
        return ExitFailure;
    }

    std::string pem;
    std::vector<uint8_t> der;
    PrivateKey key;
    if (!initSigning(&error) || !key.generate(bits, &error) || !key.pem(&pem, &error) ||
        !key.publicKeyDer(&der, &error)) {
        reportError("keygen", error);
        return ExitFailure;
    }
    if (!writeSecretFile(privatePath, pem, &error)) {
        reportError("keygen", error);
        return ExitFailure;
    }
    if (!writeOutputFile(publicPath, der.data(), der.size(), &error)) {
        // Without this the private key would stay behind alone, and a second run with the same
        // paths would stop at the existence check.
        unlink(privatePath.c_str());
        reportError("keygen", error);
        return ExitFailure;
    }
    std::cout << "wrote a " << bits << "-bit private key to " << privatePath << " and its public key to "
              << publicPath << "\n";
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(keygen, "keygen", "make a new key pair for signing updates", kHelp, runKeygen);

} // namespace hrwtool
