#include "delta/executable/assembler.h"

#include <algorithm>
#include <cstring>

#include "delta/common/status.h"
#include "delta/executable/armbranch.h"
#include "delta/executable/callsites.h"

namespace delta {

namespace {

// PE base relocation types and ELF relocation types of regenerated tables.
constexpr uint32_t kPeHighLow = 3;
constexpr uint32_t kPeDir64 = 10;
constexpr uint32_t kElfX86Relative = 8;
constexpr uint32_t kElfArmRelative = 23;

bool WriteU16(ByteSink *sink, uint32_t value)
{
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    return sink->Write(bytes, 2);
}

bool WriteU32(ByteSink *sink, uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return sink->Write(bytes, 4);
}

// One block per 4 KiB page: page address, block size with its 8-byte header, then a
// 16-bit entry per address, padded to an even count with a zero entry.
bool WritePeRelocations(const NoThrowVector<uint32_t> &rvas, uint32_t type, ByteSink *sink)
{
    uint32_t i = 0;
    while (i < rvas.size()) {
        const uint32_t page = rvas[i] & ~0xFFFu;
        uint32_t count = 0;
        while (i + count < rvas.size() && (rvas[i + count] & ~0xFFFu) == page)
            ++count;
        const uint32_t padded = count + (count & 1);
        if (!WriteU32(sink, page) || !WriteU32(sink, 8 + 2 * padded))
            return false;
        for (uint32_t k = 0; k < count; ++k) {
            if (!WriteU16(sink, (type << 12) | (rvas[i + k] & 0xFFF)))
                return false;
        }
        if (padded != count && !WriteU16(sink, 0))
            return false;
        i += count;
    }
    return true;
}

bool WriteElfRelocations(const NoThrowVector<uint32_t> &rvas, uint32_t type, ByteSink *sink)
{
    for (uint32_t rva : rvas) {
        if (!WriteU32(sink, rva) || !WriteU32(sink, type))
            return false;
    }
    return true;
}

// Takes the next operand of a table, failing when the table is used up.
bool Next(const NoThrowVector<uint32_t> &table, uint32_t *position, uint32_t *value)
{
    if (*position >= table.size())
        return false;
    *value = table[(*position)++];
    return true;
}

// The address a label index stands for.
bool LabelRva(
    const NoThrowVector<uint32_t> &indexes, uint32_t *position, const NoThrowVector<uint32_t> &rvas, uint32_t *rva)
{
    uint32_t index;
    if (!Next(indexes, position, &index) || index >= rvas.size())
        return false;
    *rva = rvas[index];
    return true;
}

} // namespace

int AssembleImage(EncodedProgram *program, ByteSink *output)
{
    program->m_Abs32Relocations.clear();
    const uint32_t imageBase = uint32_t(program->m_ImageBase);
    const uint8_t *copyBytes = program->copyBytes();
    const uint32_t copyLength = program->copyLength();

    uint32_t rva = 0, origin = 0;
    uint32_t base[kBaseSlots] = {};
    uint32_t originPos = 0, copyCountPos = 0, copyBytePos = 0, rel32Pos = 0, abs32Pos = 0;
    uint32_t peTableType = 0;
    uint32_t elfTableType = 0;
    // What is assembled after a table ends up in the output, so it is held to its limit.
    ByteSink scratch(output->limit());
    ByteSink *target = output; // the scratch buffer once a table is to be placed
    // An ELF table has one 8-byte entry per absolute address, so its room is left where its
    // op stands and filled at the end, instead of assembling the rest of the image apart and
    // copying it after the table. A PE table's length depends on the pages, and a program
    // with tables of both kinds keeps the general way.
    // From the second revision on, the addresses held as data take no entry.
    const uint64_t elfTableLength =
        8 * uint64_t(program->m_Revision >= 2 ? std::count(program->m_Ops.begin(), program->m_Ops.end(), OP_ABS32)
                                               : program->m_Abs32Ix.size());
    const bool elfTableInPlace = std::none_of(program->m_Ops.begin(), program->m_Ops.end(),
                                              [](uint32_t op) { return op == OP_PE_RELOCS || op == OP_PE64_RELOCS; });
    uint32_t elfTableAt = 0;

    // The image is this long when the program is sound: growing a sink of many megabytes
    // step by step copies it again and again, and a reservation just short of it (the
    // applier reserves the image's length) would copy it once more. Every part of the
    // estimate is data already held in memory.
    uint64_t referenceBytes = 0;
    for (uint32_t op : program->m_Ops) {
        if (op == OP_REL32 || op == OP_ABS32 ||
            ((op == OP_ADDR32 || op == OP_ORIGINREL32 || op == OP_PCREL32 || op == OP_BACKREL32 ||
              (op >= OP_BASEREL32 && op < OP_BASEREL32 + kBaseSlots)) &&
             program->m_Revision >= 2))
            referenceBytes += 4;
        else if (op >= OP_REL32_ARM_FIRST && op <= OP_REL32_ARM_LAST)
            referenceBytes += ((op >> 12) - 1 == ARM_OFF8 || (op >> 12) - 1 == ARM_OFF11) ? 2 : 4;
    }
    const uint64_t estimate = uint64_t(copyLength) + referenceBytes + elfTableLength;
    if (estimate <= UINT32_MAX - output->length() && !output->Reserve(static_cast<size_t>(estimate)))
        return STATUS_ASSEMBLY_FAILED;

    for (uint32_t op : program->m_Ops) {
        bool ok = true;
        switch (op) {
        case OP_ORIGIN:
            ok = Next(program->m_Origins, &originPos, &rva);
            origin = rva;
            break;
        case OP_BASE:
        case OP_BASE + 1:
        case OP_BASE + 2:
        case OP_BASE + 3:
        case OP_BASE + 4:
        case OP_BASE + 5:
        case OP_BASE + 6:
        case OP_BASE + 7:
            if (program->m_Revision < 2)
                return STATUS_ASSEMBLY_FAILED;
            ok = Next(program->m_Origins, &originPos, &base[op - OP_BASE]);
            break;
        case OP_BASEREL32:
        case OP_BASEREL32 + 1:
        case OP_BASEREL32 + 2:
        case OP_BASEREL32 + 3:
        case OP_BASEREL32 + 4:
        case OP_BASEREL32 + 5:
        case OP_BASEREL32 + 6:
        case OP_BASEREL32 + 7: {
            if (program->m_Revision < 2)
                return STATUS_ASSEMBLY_FAILED;
            uint32_t labelRva;
            ok = LabelRva(program->m_Abs32Ix, &abs32Pos, program->m_Abs32Rvas, &labelRva)
                && WriteU32(target, labelRva - base[op - OP_BASEREL32]);
            rva += 4;
            break;
        }
        case OP_ORIGINREL32:
        case OP_PCREL32:
        case OP_BACKREL32: {
            if (program->m_Revision < 2)
                return STATUS_ASSEMBLY_FAILED;
            uint32_t labelRva;
            ok = LabelRva(program->m_Rel32Ix, &rel32Pos, program->m_Rel32Rvas, &labelRva)
                && WriteU32(target, op == OP_BACKREL32 ? rva - labelRva
                                                       : labelRva - (op == OP_PCREL32 ? rva : origin));
            rva += 4;
            break;
        }
        case OP_CALLSITES: {
            if (program->m_Revision < 2)
                return STATUS_ASSEMBLY_FAILED;
            uint32_t written = 0;
            ok = DecodeCallSites(program->m_CopyCounts, &copyCountPos, target, &written);
            rva += written;
            break;
        }
        case OP_COPY: {
            uint32_t count = 0;
            ok = Next(program->m_CopyCounts, &copyCountPos, &count) && count <= copyLength - copyBytePos
                && target->Write(copyBytes + copyBytePos, count);
            copyBytePos += count;
            rva += count;
            break;
        }
        case OP_BYTE:
            ok = copyBytePos < copyLength && target->Write(copyBytes + copyBytePos, 1);
            copyBytePos += 1;
            rva += 1;
            break;
        case OP_REL32: {
            uint32_t labelRva;
            ok = LabelRva(program->m_Rel32Ix, &rel32Pos, program->m_Rel32Rvas, &labelRva)
                && WriteU32(target, labelRva - rva - 4);
            rva += 4;
            break;
        }
        case OP_ABS32: {
            uint32_t labelRva;
            ok = LabelRva(program->m_Abs32Ix, &abs32Pos, program->m_Abs32Rvas, &labelRva)
                && program->m_Abs32Relocations.push_back(rva) && WriteU32(target, labelRva + imageBase);
            rva += 4;
            break;
        }
        case OP_ADDR32: {
            if (program->m_Revision < 2)
                return STATUS_ASSEMBLY_FAILED;
            uint32_t labelRva;
            ok = LabelRva(program->m_Abs32Ix, &abs32Pos, program->m_Abs32Rvas, &labelRva)
                && WriteU32(target, labelRva + imageBase);
            rva += 4;
            break;
        }
        case OP_PE_RELOCS:
        case OP_PE64_RELOCS:
            ok = peTableType == 0;
            peTableType = op == OP_PE_RELOCS ? kPeHighLow : kPeDir64;
            target = &scratch;
            break;
        case OP_ELF_RELOCS:
        case OP_ELF_ARM_RELOCS:
            ok = elfTableType == 0;
            elfTableType = op == OP_ELF_RELOCS ? kElfX86Relative : kElfArmRelative;
            if (!elfTableInPlace) {
                target = &scratch;
                break;
            }
            ok = ok && elfTableLength <= UINT32_MAX - output->length() &&
                 output->Reserve(static_cast<size_t>(elfTableLength));
            if (ok) {
                elfTableAt = output->length();
                std::memset(output->tail(), 0, static_cast<size_t>(elfTableLength));
                output->Commit(static_cast<size_t>(elfTableLength));
            }
            break;
        default: {
            if (op < OP_REL32_ARM_FIRST || op > OP_REL32_ARM_LAST)
                return STATUS_ASSEMBLY_FAILED;
            const uint32_t type = (op >> 12) - 1;
            uint32_t labelRva, instruction;
            ok = LabelRva(program->m_Rel32Ix, &rel32Pos, program->m_Rel32Rvas, &labelRva)
                && ArmDecompress(type, op, labelRva - rva, &instruction);
            if (!ok)
                break;
            if (type == ARM_OFF8 || type == ARM_OFF11) {
                ok = WriteU16(target, instruction);
                rva += 2;
            } else if (type == ARM_OFF24) {
                ok = WriteU32(target, instruction);
                rva += 4;
            } else {
                // Thumb-2: first halfword first.
                ok = WriteU16(target, instruction >> 16) && WriteU16(target, instruction);
                rva += 4;
            }
            break;
        }
        }
        if (!ok)
            return STATUS_ASSEMBLY_FAILED;
    }

    // Each table goes where its op stood, followed by everything assembled after it.
    NoThrowVector<uint32_t> &relocations = program->m_Abs32Relocations;
    if (peTableType || elfTableType)
        std::sort(relocations.begin(), relocations.end());
    if (peTableType && (!WritePeRelocations(relocations, peTableType, output) || !output->Append(&scratch)))
        return STATUS_ASSEMBLY_FAILED;
    if (elfTableType && !elfTableInPlace &&
        (!WriteElfRelocations(relocations, elfTableType, output) || !output->Append(&scratch)))
        return STATUS_ASSEMBLY_FAILED;

    // Every operand must have been used, exactly.
    if (copyCountPos != program->m_CopyCounts.size() || copyBytePos != copyLength
        || abs32Pos != program->m_Abs32Ix.size() || rel32Pos != program->m_Rel32Ix.size())
        return STATUS_ASSEMBLY_FAILED;
    if (elfTableType && elfTableInPlace && elfTableLength != 0) {
        // Each absolute address was one relocation, so the entries fill the room exactly.
        ByteSink table;
        if (!WriteElfRelocations(relocations, elfTableType, &table) || table.length() != elfTableLength)
            return STATUS_ASSEMBLY_FAILED;
        std::memcpy(output->data() + elfTableAt, table.data(), table.length());
    }
    return STATUS_OK;
}

} // namespace delta
