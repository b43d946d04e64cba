#pragma once

// The call-site table of an exception table (the LSDA that an FDE of .eh_frame points to),
// as the second revision carries it. Its records (start, length, landing pad, action, each
// a ULEB128) hold offsets from the function's start, so one instruction more early in a
// function changes every record after it; counted from the record before instead, only
// the records around the change differ.

#include <cstdint>

#include "delta/common/nothrowvector.h"
#include "delta/common/streams.h"
#include "delta/executable/imageview.h"

namespace delta {

// The table's records as values, appended to out: their count, then per record the start
// minus the previous record's end (zigzag), the length, 0 for no landing pad or 1 plus the
// landing pad minus the previous one (zigzag), and the action. False (out may have grown)
// unless the bytes are whole records of ULEB128s in their shortest form, each below 2^31
// and no record ending at 2^31 or later:
// only then do the values give back the same bytes.
bool EncodeCallSites(const ImageView &table, NoThrowVector<uint32_t> *out);

// The inverse: from values[*at] on, one table's records written to out as ULEB128s; *at
// moves past the values read and *written counts the bytes. False when the values run out
// or give a field outside [0, 2^31).
bool DecodeCallSites(const NoThrowVector<uint32_t> &values, uint32_t *at, ByteSink *out, uint32_t *written);

} // namespace delta
