#pragma once

// Writes the block diffs that blockdiff.h applies (the maker's side; sorts suffixes with
// libdivsufsort).

#include <cstdint>
#include <memory>
#include <vector>

#include "delta/apply/blockdiff.h"
#include "delta/common/streams.h"
#include "delta/make/lzma2encoder.h"

namespace delta {

// The sorted suffixes of bytes that two diffs search (the patches with and without elements
// both search the base, each in its own copy or place): sorted once, by the first diff that
// needs them (the other waits for it), and freed once every user has released them. The
// users' bytes must be the same; a diff searching a length other than the first one's sorts
// its own.
class SharedSuffixSort
{
public:
    explicit SharedSuffixSort(int users);
    ~SharedSuffixSort();
    SharedSuffixSort(const SharedSuffixSort &) = delete;
    SharedSuffixSort &operator=(const SharedSuffixSort &) = delete;

    // One user is done with them, or will not need them.
    void Release();
    // Waits until they are freed, unless a user has not taken them yet (and may never).
    void WaitWhileInUse();

    struct State;
    State *state() { return m_State.get(); }

private:
    std::unique_ptr<State> m_State;
};

// Appends a block diff from old's remaining bytes to newBytes' remaining bytes to patch;
// both sources are consumed. With shared, old's suffixes are taken from it.
bool GenerateBlockDiff(ByteSource *old, ByteSource *newBytes, ByteSink *patch, bool header, int method,
                       Lzma2Effort effort = Lzma2Normal, SharedSuffixSort *shared = nullptr);

// New bytes [newStart, newEnd) that are known to equal the old bytes from oldStart on.
struct KnownMatch
{
    uint64_t newStart;
    uint64_t newEnd;
    uint64_t oldStart;
};

// GenerateBlockDiff without header from old bytes that are the searched bytes (sorted and
// searched for matches) followed by tail: inside a known match (in ascending order, apart)
// the scan also tries that one. For a prediction whose end holds the new file's elements as
// they are, this sorts the base alone instead of the whole prediction, and the elements'
// bytes may be read where they lie in the new file.
bool GenerateBlockDiffWithKnownMatches(const uint8_t *searched, size_t searchedLength, const uint8_t *tail,
                                       size_t tailLength, ByteSource *newBytes, const std::vector<KnownMatch> &known,
                                       ByteSink *patch, int method, SharedSuffixSort *shared = nullptr);

// Appends the uncompressed (method 0) block diff, without header, from old bytes of oldLength
// to new bytes that equal old's bytes from offset on: the scan's own result for such a whole
// match, made without sorting the old bytes.
bool WriteCopyBlockDiff(size_t oldLength, size_t offset, size_t newLength, ByteSink *patch);

// Rewrites an uncompressed (method 0) diff read from 'uncompressed' in another method, as
// GenerateBlockDiff would have written it, without scanning the files again. The header
// option must be the one the diff was made with.
bool RecompressBlockDiff(ByteSource *uncompressed, ByteSink *patch, bool header, int method,
                         Lzma2Effort effort = Lzma2Normal);

} // namespace delta
