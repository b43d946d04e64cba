#include "delta/executable/encodedprogram.h"

#include <algorithm>
#include <new>
#include <utility>

#include "delta/common/status.h"
#include "delta/executable/callsites.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/executabletype.h"
#include "log/log.h"

namespace delta {

// From the second revision on, a label index is written as its place among the last few
// labels its table's references named, most recent first, or as the index past those places
// when none of them is it: a label a function names again and again then costs its index
// once, and a label numbered otherwise in the base differs there only at its first use.
class RecentLabels
{
public:
    uint32_t Encode(uint32_t index)
    {
        const uint32_t at = Find(index);
        const uint32_t value = at < m_Used ? at : index + kRecentLabels;
        MoveToFront(at, index);
        return value;
    }
    bool Decode(uint32_t value, uint32_t *index)
    {
        if (value < kRecentLabels) {
            if (value >= m_Used)
                return false;
            *index = m_Slots[value];
            MoveToFront(value, *index);
            return true;
        }
        // A label among the recent ones has only its place for a coding.
        *index = value - kRecentLabels;
        const uint32_t at = Find(*index);
        if (at < m_Used)
            return false;
        MoveToFront(at, *index);
        return true;
    }

private:
    // Measured on the client's largest patches: 4 places beat 2, 3, 6, 8 and 16.
    static constexpr uint32_t kRecentLabels = 4;

    uint32_t Find(uint32_t index) const
    {
        uint32_t at = 0;
        while (at < m_Used && m_Slots[at] != index)
            ++at;
        return at;
    }
    void MoveToFront(uint32_t at, uint32_t index)
    {
        if (at == m_Used && m_Used < kRecentLabels)
            ++m_Used;
        for (uint32_t i = std::min(at, m_Used - 1); i > 0; --i)
            m_Slots[i] = m_Slots[i - 1];
        m_Slots[0] = index;
    }

    uint32_t m_Slots[kRecentLabels] = {};
    uint32_t m_Used = 0;
};

namespace {

// Marks table slots that no label has claimed, until FillGaps replaces them.
constexpr uint32_t kUnsetRva = 0xFFFFFFFF;

// Builds the table that maps a label's index to its address. A label without an index (negative)
// fails the whole encoding, as it would have no slot.
bool SetLabelRvas(const DisassembledProgram::LabelMap &labels, NoThrowVector<uint32_t> *rvas)
{
    // The table ends with the highest index: room for it at once rather than by doubling.
    int32_t highest = -1;
    for (const auto &entry : labels)
        highest = std::max(highest, entry.second->m_Index);
    // With no labels highest stays -1: nothing is reserved and the empty table counts as success.
    if (highest >= 0 && !rvas->reserve(uint64_t(highest) + 1))
        return false;
    for (const auto &entry : labels) {
        const Label *label = entry.second;
        if (label->m_Index < 0)
            return false;
        if (!rvas->resize(uint64_t(label->m_Index) + 1, kUnsetRva))
            return false;
        (*rvas)[uint32_t(label->m_Index)] = label->m_Rva;
    }
    return true;
}

// Unused indexes take the value before them so that they delta-code to zero.
void FillGaps(NoThrowVector<uint32_t> *rvas)
{
    // Ascending order matters: a slot just filled serves the next gap. 0x1000, unset, unset,
    // 0x1040 becomes 0x1000, 0x1000, 0x1000, 0x1040, whose differences are 0x1000, 0, 0, 0x40. A
    // gap at the very start becomes 0.
    for (uint32_t i = 0; i < rvas->size(); ++i) {
        if ((*rvas)[i] == kUnsetRva)
            (*rvas)[i] = i ? (*rvas)[i - 1] : 0;
    }
}

// Consecutive literal bytes share one op and one count.
bool AddCopy(EncodedProgram *encoded, ByteSink *copyBytes, const uint8_t *bytes, uint32_t count)
{
    NoThrowVector<uint32_t> &ops = encoded->m_Ops;
    // An OP_BYTE has no entry in m_CopyCounts, so before it can grow it becomes an OP_COPY with a
    // count of 1. One byte followed by three ends as a single OP_COPY with count 4.
    if (!ops.empty() && ops.back() == OP_BYTE) {
        ops.back() = OP_COPY;
        if (!encoded->m_CopyCounts.push_back(1))
            return false;
    }
    if (!ops.empty() && ops.back() == OP_COPY) {
        // The last count belongs to the last op here, because OP_COPY is the one op that adds a
        // count.
        encoded->m_CopyCounts.back() += count;
    } else if (count == 1) {
        if (!ops.push_back(OP_BYTE))
            return false;
    } else {
        if (!ops.push_back(OP_COPY) || !encoded->m_CopyCounts.push_back(count))
            return false;
    }
    return copyBytes->Write(bytes, count);
}

// The index is checked before anything is pushed. Op and index go in together, so the n-th
// reference op of a table's kind pairs with the n-th entry of that table.
bool AddLabelReference(NoThrowVector<uint32_t> *ops, uint32_t op, NoThrowVector<uint32_t> *indexes, const Label *label)
{
    return label->m_Index >= 0 && ops->push_back(op) && indexes->push_back(uint32_t(label->m_Index));
}

// Tells read, when set, of the image bytes before at, the literal bytes about to be copied,
// from *from on. A step of a megabyte keeps the calls few; bytes before the last step (a
// section emitted out of order) are read again from where they are, and only ever told once.
void TellRead(const std::function<void(const uint8_t *, size_t)> *read, const uint8_t **from, const uint8_t *at)
{
    constexpr size_t kReadStep = 1u << 20;
    if (!read)
        return;
    if (!*from || at < *from) {
        *from = *from ? *from : at;
        return;
    }
    if (size_t(at - *from) >= kReadStep) {
        (*read)(*from, size_t(at - *from));
        *from = at;
    }
}

bool EncodeInstruction(const DisassembledProgram &program, const Instruction &instruction, EncodedProgram *encoded,
                       ByteSink *copyBytes)
{
    NoThrowVector<uint32_t> *ops = &encoded->m_Ops;
    switch (instruction.kind()) {
    case INSN_ORIGIN:
        return ops->push_back(OP_ORIGIN) && encoded->m_Origins.push_back(instruction.rva());
    case INSN_BASE:
        return ops->push_back(OP_BASE + instruction.info() % kBaseSlots) &&
               encoded->m_Origins.push_back(instruction.rva());
    case INSN_BASEREL32:
        return AddLabelReference(ops, OP_BASEREL32 + instruction.info() % kBaseSlots, &encoded->m_Abs32Ix,
                                 instruction.label());
    case INSN_PE_RELOCS:
        return ops->push_back(program.kind() == EXE_WIN_32_X86 ? OP_PE_RELOCS : OP_PE64_RELOCS);
    case INSN_ELF_RELOCS:
        return ops->push_back(OP_ELF_RELOCS);
    case INSN_ELF_ARM_RELOCS:
        return ops->push_back(OP_ELF_ARM_RELOCS);
    case INSN_BYTE: {
        const uint8_t value = uint8_t(instruction.info());
        return AddCopy(encoded, copyBytes, &value, 1);
    }
    case INSN_BYTES:
        return AddCopy(encoded, copyBytes, instruction.bytes(), instruction.count());
    case INSN_REL32:
        return AddLabelReference(ops, OP_REL32, &encoded->m_Rel32Ix, instruction.label());
    case INSN_ABS32:
        return AddLabelReference(ops, OP_ABS32, &encoded->m_Abs32Ix, instruction.label());
    case INSN_ADDR32:
        return AddLabelReference(ops, OP_ADDR32, &encoded->m_Abs32Ix, instruction.label());
    case INSN_ORIGINREL32:
        return AddLabelReference(ops, OP_ORIGINREL32, &encoded->m_Rel32Ix, instruction.label());
    case INSN_PCREL32:
        return AddLabelReference(ops, instruction.info() ? OP_BACKREL32 : OP_PCREL32, &encoded->m_Rel32Ix,
                                 instruction.label());
    case INSN_REL32_ARM:
        return AddLabelReference(ops, instruction.compressedOp(), &encoded->m_Rel32Ix, instruction.label());
    case INSN_CALLSITES:
        return ops->push_back(OP_CALLSITES) &&
               EncodeCallSites(ImageView(instruction.bytes(), instruction.count()), &encoded->m_CopyCounts);
    default:
        logMessage("REACHED UNREACHABLEUnknown Insn OP kind", LogLevel_ERROR, "", 0);
        return true;
    }
}

bool WriteVector(ByteSink *sink, const NoThrowVector<uint32_t> &values)
{
    // The count comes first so that ReadVector knows where to stop. After a failed write ok stays
    // false and the remaining writes are skipped.
    bool ok = sink->WriteVarint(values.size());
    for (uint32_t value : values)
        ok = ok && sink->WriteVarint(value);
    return ok;
}

// A table of label indexes, in the coding of the program's revision.
bool WriteIndexes(ByteSink *sink, const NoThrowVector<uint32_t> &values, int revision)
{
    if (revision < 2)
        return WriteVector(sink, values);
    RecentLabels recent;
    bool ok = sink->WriteVarint(values.size());
    for (uint32_t value : values)
        ok = ok && sink->WriteVarint(recent.Encode(value));
    return ok;
}

// A difference as a signed number, 0, -1, 1, -2, ... as 0, 1, 2, 3, ...: from the second
// revision on, a label table whose indexes are not in address order (labels numbered as
// their matches in the base) steps back in a byte or two instead of five.
uint32_t ZigZag(uint32_t difference)
{
    return (difference << 1) ^ (0u - (difference >> 31));
}

uint32_t UnZigZag(uint32_t value)
{
    return (value >> 1) ^ (0u - (value & 1));
}

// Label addresses as differences from the previous one, modulo 2^32.
bool WriteDeltaVector(ByteSink *sink, const NoThrowVector<uint32_t> &values, int revision)
{
    bool ok = sink->WriteVarint(values.size());
    uint32_t previous = 0;
    for (uint32_t value : values) {
        const uint32_t difference = value - previous;
        ok = ok && sink->WriteVarint(revision >= 2 ? ZigZag(difference) : difference);
        previous = value;
    }
    return ok;
}

// Room for the count values that follow, allocated once. Every varint takes at least one
// byte, so a forged count reserves no more than the rest of the stream could fill.
bool ReserveFor(uint32_t count, const ByteSource *source, NoThrowVector<uint32_t> *values)
{
    const uint64_t possible = count < source->Remaining() ? count : source->Remaining();
    // A count beyond what the source holds is not refused here; the reading loop fails once the
    // bytes run out. Nothing to reserve is a success, which lets empty tables through.
    return possible == 0 || values->reserve(uint64_t(values->size()) + possible);
}

// A count and exactly that many varints.
bool ReadVector(ByteSource *source, NoThrowVector<uint32_t> *values)
{
    uint32_t count;
    if (!source->ReadVarint(&count) || !ReserveFor(count, source, values))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value;
        if (!source->ReadVarint(&value) || !values->push_back(value))
            return false;
    }
    return true;
}

bool ReadIndexes(ByteSource *source, NoThrowVector<uint32_t> *values, int revision)
{
    if (!ReadVector(source, values))
        return false;
    if (revision < 2)
        return true;
    RecentLabels recent;
    for (uint32_t &value : *values) {
        if (!recent.Decode(value, &value))
            return false;
    }
    return true;
}

bool ReadDeltaVector(ByteSource *source, NoThrowVector<uint32_t> *values, int revision)
{
    uint32_t count;
    if (!source->ReadVarint(&count) || !ReserveFor(count, source, values))
        return false;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta;
        if (!source->ReadVarint(&delta))
            return false;
        previous += revision >= 2 ? UnZigZag(delta) : delta;
        if (!values->push_back(previous))
            return false;
    }
    return true;
}

} // namespace

std::unique_ptr<EncodedProgram> EncodeProgram(const DisassembledProgram &program, ByteSink *copyBytesStream,
                                              const std::function<void(const uint8_t *, size_t)> *read)
{
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return nullptr;
    encoded->m_ImageBase = program.imageBase();
    encoded->m_Revision = program.revision();

    if (!SetLabelRvas(program.abs32Labels(), &encoded->m_Abs32Rvas)
        || !SetLabelRvas(program.rel32Labels(), &encoded->m_Rel32Rvas))
        return nullptr;
    FillGaps(&encoded->m_Abs32Rvas);
    FillGaps(&encoded->m_Rel32Rvas);

    // One pass to size the tables: growing megabytes of literal bytes step by step
    // would copy them again and again.
    uint64_t literalBytes = 0;
    uint32_t rel32References = 0, abs32References = 0;
    for (const Instruction &instruction : program.instructions()) {
        switch (instruction.kind()) {
        case INSN_BYTE:
            literalBytes += 1;
            break;
        case INSN_BYTES:
            literalBytes += instruction.count();
            break;
        case INSN_REL32:
        case INSN_REL32_ARM:
        case INSN_ORIGINREL32:
        case INSN_PCREL32:
            ++rel32References;
            break;
        case INSN_ABS32:
        case INSN_ADDR32:
        case INSN_BASEREL32:
            ++abs32References;
            break;
        default:
            break;
        }
    }
    ByteSink *copyBytes = &encoded->m_CopyBytes;
    if (copyBytesStream) {
        copyBytes = copyBytesStream;
        if (literalBytes > UINT32_MAX || !copyBytes->Reserve(size_t(literalBytes) + 5)
            || !copyBytes->WriteVarint(uint32_t(literalBytes)))
            return nullptr;
    } else if (literalBytes <= UINT32_MAX && !copyBytes->Reserve(size_t(literalBytes))) {
        return nullptr;
    }
    if (!encoded->m_Ops.reserve(program.instructions().size()) || !encoded->m_Rel32Ix.reserve(rel32References)
        || !encoded->m_Abs32Ix.reserve(abs32References))
        return nullptr;

    const uint8_t *readFrom = nullptr;
    for (const Instruction &instruction : program.instructions()) {
        if (instruction.kind() == INSN_BYTES)
            TellRead(read, &readFrom, instruction.bytes());
        if (!EncodeInstruction(program, instruction, encoded.get(), copyBytes))
            return nullptr;
    }
    return encoded;
}

// Keeps a reference and a pointer, so the program and the set must outlive the encoder.
StreamingEncoder::StreamingEncoder(const DisassembledProgram &program, ByteSinkSet *set)
    : m_Program(program)
    , m_Set(set)
{ }

StreamingEncoder::~StreamingEncoder() = default;

bool StreamingEncoder::Start()
{
    if (m_Program.revision() >= 2) {
        m_Abs32Recent.reset(new (std::nothrow) RecentLabels);
        m_Rel32Recent.reset(new (std::nothrow) RecentLabels);
        if (!m_Abs32Recent || !m_Rel32Recent)
            return false;
    }
    // Stream 2 takes the literal bytes, behind their count, as EncodeProgram writes them.
    const uint64_t literalBytes = m_Program.literalBytes();
    ByteSink *copyBytes = m_Set->stream(2);
    return literalBytes <= UINT32_MAX && copyBytes->Reserve(size_t(literalBytes) + 5)
        && copyBytes->WriteVarint(uint32_t(literalBytes));
}

bool StreamingEncoder::Take(const Instruction &instruction)
{
    switch (instruction.kind()) {
    case INSN_ORIGIN:
        return PutOp(OP_ORIGIN) && m_Origins.push_back(instruction.rva());
    case INSN_BASE:
        return PutOp(OP_BASE + instruction.info() % kBaseSlots) && m_Origins.push_back(instruction.rva());
    case INSN_BASEREL32:
        return PutReference(OP_BASEREL32 + instruction.info() % kBaseSlots, instruction.label(), &m_Abs32Ix,
                            &m_Abs32Count, m_Abs32Recent.get());
    case INSN_PE_RELOCS:
        return PutOp(m_Program.kind() == EXE_WIN_32_X86 ? OP_PE_RELOCS : OP_PE64_RELOCS);
    case INSN_ELF_RELOCS:
        return PutOp(OP_ELF_RELOCS);
    case INSN_ELF_ARM_RELOCS:
        return PutOp(OP_ELF_ARM_RELOCS);
    case INSN_BYTE: {
        const uint8_t value = uint8_t(instruction.info());
        return AddLiteral(&value, 1);
    }
    case INSN_BYTES:
        ReportRead(instruction.bytes());
        return AddLiteral(instruction.bytes(), instruction.count());
    case INSN_REL32:
        return PutReference(OP_REL32, instruction.label(), &m_Rel32Ix, &m_Rel32Count, m_Rel32Recent.get());
    case INSN_ABS32:
        return PutReference(OP_ABS32, instruction.label(), &m_Abs32Ix, &m_Abs32Count, m_Abs32Recent.get());
    case INSN_ADDR32:
        return PutReference(OP_ADDR32, instruction.label(), &m_Abs32Ix, &m_Abs32Count, m_Abs32Recent.get());
    case INSN_ORIGINREL32:
        return PutReference(OP_ORIGINREL32, instruction.label(), &m_Rel32Ix, &m_Rel32Count, m_Rel32Recent.get());
    case INSN_PCREL32:
        return PutReference(instruction.info() ? OP_BACKREL32 : OP_PCREL32, instruction.label(), &m_Rel32Ix,
                            &m_Rel32Count, m_Rel32Recent.get());
    case INSN_REL32_ARM:
        return PutReference(instruction.compressedOp(), instruction.label(), &m_Rel32Ix, &m_Rel32Count, m_Rel32Recent.get());
    case INSN_CALLSITES: {
        NoThrowVector<uint32_t> values;
        if (!PutOp(OP_CALLSITES) || !EncodeCallSites(ImageView(instruction.bytes(), instruction.count()), &values))
            return false;
        for (uint32_t value : values) {
            if (!m_CopyCounts.WriteVarint(value))
                return false;
        }
        m_CopyCountCount += values.size();
        return true;
    }
    default:
        logMessage("REACHED UNREACHABLEUnknown Insn OP kind", LogLevel_ERROR, "", 0);
        return true;
    }
}

bool StreamingEncoder::PutOp(uint32_t op)
{
    // A pending literal run gets its op first, which keeps the ops in instruction order.
    if (!EndLiteralRun() || !m_Ops.WriteVarint(op))
        return false;
    ++m_OpCount;
    return true;
}

bool StreamingEncoder::PutReference(uint32_t op, const Label *label, ByteSink *indexes, uint32_t *count,
                                    RecentLabels *recent)
{
    if (label->m_Index < 0 || !PutOp(op))
        return false;
    const uint32_t index = uint32_t(label->m_Index);
    if (!indexes->WriteVarint(recent ? recent->Encode(index) : index))
        return false;
    ++*count;
    return true;
}

bool StreamingEncoder::AddLiteral(const uint8_t *bytes, uint32_t count)
{
    // Two is enough to tell one copy from several, and stopping there keeps the counter from
    // overflowing. The byte total alone would not do: a one-byte copy joined by an empty one is an
    // OP_COPY of 1 in AddCopy, not an OP_BYTE.
    if (m_RunCopies < 2)
        ++m_RunCopies;
    m_RunBytes += count;
    m_LiteralBytes += count;
    // The bytes go out at once; just the op and the count wait for the end of the run.
    return m_Set->stream(2)->Write(bytes, count);
}

void StreamingEncoder::ReportRead(const uint8_t *at)
{
    TellRead(m_ImageRead, &m_ReadFrom, at);
}

bool StreamingEncoder::EndLiteralRun()
{
    if (m_RunCopies == 0)
        return true;
    // A single copy of a single byte is an OP_BYTE; any other run an OP_COPY with its count.
    const bool single = m_RunCopies == 1 && m_RunBytes == 1;
    const uint32_t bytes = m_RunBytes;
    // Cleared before the writes, so a second call finds no run and adds no second op.
    m_RunCopies = 0;
    m_RunBytes = 0;
    if (!m_Ops.WriteVarint(single ? OP_BYTE : OP_COPY))
        return false;
    ++m_OpCount;
    if (single)
        return true;
    ++m_CopyCountCount;
    return m_CopyCounts.WriteVarint(bytes);
}

bool StreamingEncoder::Finish()
{
    if (!EndLiteralRun() || m_LiteralBytes != m_Program.literalBytes())
        return false;
    NoThrowVector<uint32_t> abs32Rvas, rel32Rvas;
    if (!SetLabelRvas(m_Program.abs32Labels(), &abs32Rvas) || !SetLabelRvas(m_Program.rel32Labels(), &rel32Rvas))
        return false;
    FillGaps(&abs32Rvas);
    FillGaps(&rel32Rvas);

    const auto table = [](ByteSink *stream, uint32_t count, ByteSink *values) {
        return stream->Reserve(size_t(values->length()) + 5) && stream->WriteVarint(count) && stream->Append(values);
    };
    ByteSink *origins = m_Set->stream(0);
    return origins->WriteVarint(uint32_t(m_Program.imageBase())) && WriteVector(origins, m_Origins)
        && table(m_Set->stream(1), m_OpCount, &m_Ops) && table(m_Set->stream(3), m_Abs32Count, &m_Abs32Ix)
        && table(m_Set->stream(4), m_Rel32Count, &m_Rel32Ix)
        && WriteDeltaVector(m_Set->stream(5), abs32Rvas, m_Program.revision())
        && WriteDeltaVector(m_Set->stream(6), rel32Rvas, m_Program.revision())
        && table(m_Set->stream(7), m_CopyCountCount, &m_CopyCounts);
}

bool StoreEncodedProgram(const EncodedProgram &program, ByteSinkSet *set, bool copyBytesStored)
{
    ByteSink *origins = set->stream(0);
    bool ok = origins->WriteVarint(uint32_t(program.m_ImageBase)) && WriteVector(origins, program.m_Origins);

    ByteSink *ops = set->stream(1);
    ok = ok && ops->Reserve(size_t(program.m_Ops.size()) + 5) && WriteVector(ops, program.m_Ops);

    ByteSink *copyBytes = set->stream(2);
    ok = ok && (copyBytesStored || (copyBytes->Reserve(size_t(program.m_CopyBytes.length()) + 5)
        && copyBytes->WriteVarint(program.m_CopyBytes.length())
        && copyBytes->Write(program.m_CopyBytes.data(), program.m_CopyBytes.length())));

    ok = ok && WriteIndexes(set->stream(3), program.m_Abs32Ix, program.m_Revision);
    ok = ok && WriteIndexes(set->stream(4), program.m_Rel32Ix, program.m_Revision);
    ok = ok && WriteDeltaVector(set->stream(5), program.m_Abs32Rvas, program.m_Revision);
    ok = ok && WriteDeltaVector(set->stream(6), program.m_Rel32Rvas, program.m_Revision);
    ok = ok && WriteVector(set->stream(7), program.m_CopyCounts);
    return ok;
}

int StoreProgram(std::unique_ptr<DisassembledProgram> program, ByteSinkSet *set,
                 const std::function<void(const uint8_t *, size_t)> *read)
{
    // The literal bytes go straight to their stream.
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(*program, set->stream(2), read);
    program.reset();
    if (!encoded)
        return STATUS_FAILED;
    return StoreEncodedProgram(*encoded, set, true) ? STATUS_OK : STATUS_STREAM_ERROR;
}

int LoadEncodedProgram(ByteSourceSet *set, std::unique_ptr<EncodedProgram> *program, bool borrowCopyBytes,
                       int revision)
{
    program->reset();
    std::unique_ptr<EncodedProgram> loaded(new (std::nothrow) EncodedProgram);
    if (!loaded)
        return STATUS_PROGRAM_UNREADABLE;

    uint32_t imageBase;
    uint32_t copyLength;
    ByteSource copyBytes;
    bool ok = set->stream(0)->ReadVarint(&imageBase) && ReadDeltaVector(set->stream(5), &loaded->m_Abs32Rvas, revision)
        && ReadDeltaVector(set->stream(6), &loaded->m_Rel32Rvas, revision) && ReadVector(set->stream(0), &loaded->m_Origins)
        && ReadVector(set->stream(1), &loaded->m_Ops) && ReadVector(set->stream(7), &loaded->m_CopyCounts)
        && set->stream(2)->ReadVarint(&copyLength) && set->stream(2)->ReadSource(copyLength, &copyBytes)
        && (borrowCopyBytes || (loaded->m_CopyBytes.Reserve(copyLength)
                                   && loaded->m_CopyBytes.Write(copyBytes.start(), copyLength)))
        && ReadIndexes(set->stream(3), &loaded->m_Abs32Ix, revision)
        && ReadIndexes(set->stream(4), &loaded->m_Rel32Ix, revision);
    if (ok && borrowCopyBytes)
        loaded->m_BorrowedCopyBytes = copyBytes;
    // Streams 0 to 8 must be used up exactly; an encoded program never fills stream 8.
    for (size_t i = 0; ok && i <= 8; ++i)
        ok = set->stream(i)->Empty();
    if (!ok)
        return STATUS_PROGRAM_UNREADABLE;

    loaded->m_ImageBase = imageBase;
    loaded->m_Revision = revision;
    *program = std::move(loaded);
    return STATUS_OK;
}

} // namespace delta
