#pragma once

// The fuzz targets: one entry point per parser of untrusted bytes. The libFuzzer programs
// (fuzz/main.cc, clang only) and the replay test of the normal build call the same functions.

#include <cstddef>
#include <cstdint>

namespace hrwfuzz {

// Feeds one input to a parser. True when the parser accepted it as a whole (a valid seed
// must be accepted); false when it was rejected. A crash, a hang or a sanitizer report is
// the failure the fuzzer looks for.
using EntryPoint = bool (*)(const uint8_t *data, size_t size);

struct Target
{
    const char *name; // the directory of its seeds and reproducers, and the program fuzz-<name>
    EntryPoint entry;
};

// Every target, ended by {nullptr, nullptr}.
extern const Target kTargets[];

// The target of that name, or nullptr.
const Target *findTarget(const char *name);

// The fixed base the ensemble patch target applies its input to.
const char *ensembleBasePath();

} // namespace hrwfuzz
