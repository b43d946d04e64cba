#pragma once

// What the stream-level tests share about sinks: their contents as a vector, and a sink
// driven into the failed state.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "delta/common/streams.h"

namespace delta {
namespace testing {

inline std::vector<uint8_t> bytesOf(const ByteSink &sink)
{
    return std::vector<uint8_t>(sink.data(), sink.data() + sink.length());
}

// Growing a fresh sink past 2 GiB makes a doubling overflow: the sink frees its buffer and
// enters the failed state before reading a single source byte.
inline void makeFailed(ByteSink *sink)
{
    const uint8_t one = 1;
    EXPECT_TRUE(sink->Write(&one, 1));
    EXPECT_FALSE(sink->Write(&one, 0x80000000u));
    EXPECT_TRUE(sink->failed());
}

} // namespace testing
} // namespace delta
