#pragma once

// The fuzz targets: one entry point per parser of untrusted bytes. The libFuzzer programs
// (fuzz/main.cc, clang only) and the replay test of the normal build call the same functions.

#include <cstddef>
#include <cstdint>

namespace hrwfuzz {

// What a parser decided about one input. A crash, a hang or a sanitizer report is the
// failure the fuzzer looks for; the verdict is what the replay test checks.
enum class Verdict
{
    Refused,   // rejected
    Accepted,  // accepted as a whole
    RoundTrip, // accepted, and what it was read into was written back to the same bytes
};

// Feeds one input to a parser and returns its verdict.
using EntryPoint = Verdict (*)(const uint8_t *data, size_t size);

struct Target
{
    const char *name; // the directory of its seeds and reproducers, and the program fuzz-<name>
    EntryPoint entry;
    bool roundTrips; // a valid input (a seed) comes back as RoundTrip, not only Accepted
};

// The verdict a valid input must get from the target.
inline Verdict validVerdict(const Target &target)
{
    return target.roundTrips ? Verdict::RoundTrip : Verdict::Accepted;
}

// "refused", "accepted" or "roundtrip", as a kept reproducer's name ends (name.refused...).
const char *verdictName(Verdict verdict);

// Every target, ended by {nullptr, nullptr, false}.
extern const Target kTargets[];

// The target of that name, or nullptr.
const Target *findTarget(const char *name);

// The fixed base the ensemble patch target applies its input to.
const char *ensembleBasePath();

} // namespace hrwfuzz
