#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "delta/common/streams.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/executabletype.h"
#include "delta/executable/imageview.h"

namespace delta {

// Base of every disassembler. It borrows the image bytes for one detection or one
// disassembly. CheckHeaders decides whether the image is of this disassembler's
// kind (and may clamp the image length to what the headers cover); BuildProgram
// then describes the image as a DisassembledProgram.
//
// The image is outside input: subclasses read it only through image(), a view that refuses
// any read or range not inside the image length.
class Disassembler
{
public:
    Disassembler(const uint8_t *start, size_t length);
    virtual ~Disassembler();
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    virtual ExecutableType kind() const;
    virtual bool CheckHeaders() = 0;
    virtual bool BuildProgram(DisassembledProgram *program) = 0;

    // Why the image was rejected; empty once accepted. Never shown to users.
    const char *failureReason() const { return m_FailureReason; }
    // The image length, clamped by CheckHeaders to what the headers describe.
    size_t length() const { return m_Length; }
    // The image up to that length, and every byte given (which a Mach-O image reads its
    // sections from, whatever its headers cover).
    const ImageView &image() const { return m_Image; }
    const ImageView &input() const { return m_Input; }
    // Which revision of the element transformation the program is built for: 1, the first
    // patch format's, finds only the references it always found; 2 finds more kinds.
    int revision() const { return m_Revision; }
    void setRevision(int revision) { m_Revision = revision; }

protected:
    bool Accept();
    bool Reject(const char *reason);
    void ClampLength(uint64_t n);
    // Whether the reference tables still have to be collected: a program emitted twice
    // (see DisassembledProgram::KeepLabelsOnly) is built twice by one disassembler, which
    // finds its references once.
    bool CollectReferences()
    {
        const bool first = !m_ReferencesCollected;
        m_ReferencesCollected = true;
        return first;
    }
    // Emits [from, to) as literal bytes, in runs that fit the instruction's 32-bit count;
    // false when memory ran out. The caller has checked the range against the image.
    bool EmitLiteralRuns(DisassembledProgram *program, uint64_t from, uint64_t to) const;

    // The second revision's Go function table (.gopclntab of Go 1.20 on): whether one starts
    // the bytes, and the emission of [start, end) where one starts (checked by the
    // caller) as literal bytes and its record offsets into the tables beside it (entries from
    // the text at address text, names, pc-value tables, the records themselves), counted from
    // bases 1 to 4 set first, which move with every change of code or table size; rva is the
    // table's address.
    enum : uint32_t { kGoTextSlot = 1, kGoNamesSlot = 2, kGoPcTableSlot = 3, kGoFuncTableSlot = 4, kGoTypesSlot = 5,
                      kImageSlot = 6 };
    static bool IsGoFunctionTable(const ImageView &bytes);
    bool EmitGoFunctionTableAt(DisassembledProgram *program, uint64_t start, uint64_t end, uint32_t rva,
                               uint32_t text);

    // True when [offset, offset + size) lies inside the (clamped) image.
    bool IsInImage(uint64_t offset, uint64_t size) const { return m_Image.Contains(offset, size); }

private:
    const char *m_FailureReason = "uninitialized";
    bool m_ReferencesCollected = false;
    int m_Revision = 1;
    size_t m_Length;
    ImageView m_Input;
    ImageView m_Image;
};

// Which disassembler accepts the bytes: status 1 with its kind and (possibly
// clamped) image length, or 24 with kind 0 and length 0.
int DetectImageType(const uint8_t *bytes, size_t length, ExecutableType *kind, size_t *detectedLength);

// Status 1 with a new program, 24 when no disassembler accepts the bytes, 25 when the
// accepting one fails to build the program. The bytes must outlive the program. With
// TRIMMED_LABELS the program is fit only for TrimLabels and what reads a trimmed program
// (see DisassembledProgram::Contents).
int DisassembleExecutable(const uint8_t *bytes, size_t length, std::unique_ptr<DisassembledProgram> *program,
                          DisassembledProgram::Contents contents = DisassembledProgram::FULL_PROGRAM, int revision = 1);

// The program as an element's transformation reads it: trimmed as it is built (an ARM
// program never holds the branches trimming turns back into literal bytes), then trimmed.
// Status 1, 24, 25 or 28 (trimming).
int DisassembleTrimmed(const uint8_t *bytes, size_t length, std::unique_ptr<DisassembledProgram> *program,
                       int revision = 1);

// The executable's trimmed program encoded into streams 0 to 7 of set, as EncodeProgram
// (the literal bytes into stream 2) and StoreEncodedProgram write it. Other than an ARM
// program (kept, trimmed and encoded), it is emitted twice instead of held (see
// DisassembledProgram::KeepLabelsOnly), so its instructions never are. Status 1, 24, 25,
// 28 (trimming), 2 (encoding) or 20 (storing). With read, the second emission (or the
// encoding of an ARM program) tells it of the image bytes it has read and copied (see
// StreamingEncoder::setImageRead).
int EncodeExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *set,
                     const std::function<void(const uint8_t *, size_t)> *read = nullptr, int revision = 1);

// The revisions of the element transformation there are (see Disassembler::revision).
constexpr int kFirstTransformRevision = 1;
constexpr int kLastTransformRevision = 2;

} // namespace delta
