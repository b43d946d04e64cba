#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "delta/common/nothrowvector.h"
#include "delta/common/streams.h"
#include "delta/executable/disassembledprogram.h"

namespace delta {

class RecentLabels;

// Operations of an encoded program. ARM branches use their compressed op
// (0x1000..0x5FFF) as the operation itself.
enum EncodedOp : uint32_t {
    OP_ORIGIN = 0,
    OP_COPY = 1,
    OP_BYTE = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_PE_RELOCS = 5,
    OP_ELF_RELOCS = 6,
    OP_ELF_ARM_RELOCS = 7,
    OP_PE64_RELOCS = 8,
    // The second revision only: an abs32 label's address written as OP_ABS32 writes it, but
    // recorded as no relocation (an address the image holds as data).
    OP_ADDR32 = 9,
    // The second revision only: a rel32 label's address minus the last origin's, and minus
    // the field's own address.
    OP_ORIGINREL32 = 10,
    OP_PCREL32 = 11,
    // The second revision only: OP_BASE + k sets base k (0 to 7) from the next origin (the
    // address does not move), and OP_BASEREL32 + k writes an abs32 label's address minus
    // base k.
    OP_BASE = 12,
    OP_BASEREL32 = 20,
    kBaseSlots = 8,
    // The second revision only: a call-site table, its values (see EncodeCallSites) taken
    // from the copy counts.
    OP_CALLSITES = 28,
    // The second revision only: the field's own address minus a rel32 label's.
    OP_BACKREL32 = 29,
    OP_REL32_ARM_FIRST = 0x1000,
    OP_REL32_ARM_LAST = 0x5FFF,
};

// The diff-friendly form of an executable image: operations plus separate operand
// tables, with every address reference replaced by a label index and the label
// addresses kept in tables of their own. Its serialised form is part of the patch
// format.
struct EncodedProgram
{
    uint64_t m_ImageBase = 0; // only the low 32 bits are stored
    NoThrowVector<uint32_t> m_Rel32Rvas;
    NoThrowVector<uint32_t> m_Abs32Rvas;
    NoThrowVector<uint32_t> m_Ops;
    NoThrowVector<uint32_t> m_Origins;
    NoThrowVector<uint32_t> m_CopyCounts;
    ByteSink m_CopyBytes;
    NoThrowVector<uint32_t> m_Rel32Ix;
    NoThrowVector<uint32_t> m_Abs32Ix;
    // Filled by AssembleImage: the address of every absolute reference written.
    NoThrowVector<uint32_t> m_Abs32Relocations;
    // The literal bytes when a load borrowed them instead of filling m_CopyBytes.
    ByteSource m_BorrowedCopyBytes;
    // The element transformation revision: the operations the assembler takes (OP_ADDR32
    // from 2 on). Not stored: the patch's format tells it.
    int m_Revision = 1;

    const uint8_t *copyBytes() const
    {
        return m_BorrowedCopyBytes.start() ? m_BorrowedCopyBytes.start() : m_CopyBytes.data();
    }
    uint32_t copyLength() const
    {
        return m_BorrowedCopyBytes.start() ? uint32_t(m_BorrowedCopyBytes.Remaining()) : m_CopyBytes.length();
    }
};

// Null when memory runs out or a referenced label has no index. With copyBytesStream, the
// literal bytes do not go to the program's m_CopyBytes (left empty) but, after their count,
// to that stream, as stream 2 of a stored program holds them: a program about to be stored
// is spared a copy of its largest part.
// With read, it is told, as StreamingEncoder::setImageRead says, of the image bytes behind
// the literal bytes it has copied.
std::unique_ptr<EncodedProgram> EncodeProgram(const DisassembledProgram &program, ByteSink *copyBytesStream = nullptr,
                                              const std::function<void(const uint8_t *, size_t)> *read = nullptr);

// Encodes the instructions of a program's second emission (DisassembledProgram::
// SendInstructionsTo) as they come, into streams 0 to 7 of a set: the bytes EncodeProgram
// into stream 2 and StoreEncodedProgram write for the kept program, without the
// instructions or the encoded program's tables ever being held.
class StreamingEncoder : public InstructionSink
{
public:
    // After the first emission: the program's labels are numbered and its literal bytes
    // counted.
    StreamingEncoder(const DisassembledProgram &program, ByteSinkSet *set);
    ~StreamingEncoder();
    // When set, told in steps of the image bytes behind the literal bytes copied so far:
    // the second emission runs through the image from its start, so those are read and
    // copied, and need not stay in memory.
    void setImageRead(const std::function<void(const uint8_t *, size_t)> *read) { m_ImageRead = read; }
    // Before the second emission; false when memory ran out.
    bool Start();
    bool Take(const Instruction &instruction) override;
    // After it; false when a write failed or the emission sent other literal bytes than it
    // counted.
    bool Finish();

private:
    bool PutOp(uint32_t op);
    // recent: the table's coding of indexes from the second revision on (none before).
    bool PutReference(uint32_t op, const Label *label, ByteSink *indexes, uint32_t *count, RecentLabels *recent);
    bool AddLiteral(const uint8_t *bytes, uint32_t count);
    // Consecutive literal bytes share one op and one count, as in EncodeProgram.
    bool EndLiteralRun();
    void ReportRead(const uint8_t *at);

    const DisassembledProgram &m_Program;
    ByteSinkSet *m_Set;
    // The tables' values as varints, behind the count Finish puts before them.
    ByteSink m_Ops, m_Abs32Ix, m_Rel32Ix, m_CopyCounts;
    std::unique_ptr<RecentLabels> m_Abs32Recent, m_Rel32Recent;
    uint32_t m_OpCount = 0, m_Abs32Count = 0, m_Rel32Count = 0, m_CopyCountCount = 0;
    NoThrowVector<uint32_t> m_Origins;
    // The run of literal bytes not yet given its op: how many copies (two meaning "more than
    // one") and how many bytes.
    uint32_t m_RunCopies = 0;
    uint32_t m_RunBytes = 0;
    uint64_t m_LiteralBytes = 0;
    const std::function<void(const uint8_t *, size_t)> *m_ImageRead = nullptr;
    const uint8_t *m_ReadFrom = nullptr;
};

// Writes streams 0 to 7 of the set; false when a write failed. Stream 2 is left alone when
// the program was encoded into it.
bool StoreEncodedProgram(const EncodedProgram &program, ByteSinkSet *set, bool copyBytesStored = false);

// The last steps of an element's transformation on a disassembled, trimmed program:
// encodes it (told of what it reads, with read, as EncodeProgram is), frees it and stores
// the encoding into set: 1, 2 or 20.
int StoreProgram(std::unique_ptr<DisassembledProgram> program, ByteSinkSet *set,
                 const std::function<void(const uint8_t *, size_t)> *read = nullptr);

// Status 1 with a new program, or 23 when the streams are malformed or not fully
// consumed. With borrowCopyBytes the program refers to the literal bytes where the set
// holds them (m_BorrowedCopyBytes), so the set's bytes must outlive it.
int LoadEncodedProgram(ByteSourceSet *set, std::unique_ptr<EncodedProgram> *program, bool borrowCopyBytes = false,
                       int revision = 1);

} // namespace delta
