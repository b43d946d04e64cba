/*
 * Takes an image apart and rebuilds it, stopping at the first step that fails. RunRoundTrip fills
 * one result as it goes, so counts and bytes gathered before a failure stay in it beside the
 * step's name. The loading half starts from the serialised bytes alone, not from the program in
 * memory. Reproduces and DifferingBytes then compare the rebuilt bytes with the input.
 */
#include "roundtrip.h"

#include <algorithm>
#include <memory>

#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"

namespace delta {
namespace testing {

bool RoundTrip::Reproduces(const uint8_t *image, size_t imageLength) const
{
    // The ok() test matters: a failed run leaves assembled empty, which would match a detected
    // length of 0.
    return ok() && DifferingBytes(image, imageLength) == 0;
}

size_t RoundTrip::DifferingBytes(const uint8_t *image, size_t imageLength) const
{
    // Input after the detected part is ignored. With 100 bytes detected and 96 assembled, the
    // count starts at 4 and grows by one for each mismatch in the first 96.
    const size_t length = std::min(detectedLength, imageLength);
    const size_t common = std::min(length, assembled.size());
    size_t differing = std::max(length, assembled.size()) - common;
    for (size_t i = 0; i < common; ++i)
        differing += image[i] != assembled[i];
    return differing;
}

RoundTrip RunRoundTrip(const uint8_t *image, size_t length, bool trim)
{
    RoundTrip r;
    auto fail = [&r](const char *step, int status) {
        r.failedStep = step;
        r.status = status;
        return r;
    };

    r.status = DetectImageType(image, length, &r.kind, &r.detectedLength);
    if (r.status != STATUS_OK)
        return fail("detect", r.status);

    std::unique_ptr<DisassembledProgram> program;
    int status = DisassembleExecutable(image, length, &program);
    if (status != STATUS_OK) {
        ByteSinkSet streamed;
        // The streamed encoder has to refuse this image as well. If it accepts, the failure
        // carries STATUS_OK, so failedStep and not status tells whether the run passed.
        if (trim && EncodeExecutable(image, length, &streamed) == STATUS_OK)
            return fail("streamed encoding of what does not disassemble", STATUS_OK);
        return fail("disassemble", status);
    }
    // Must be read before TrimLabels changes the program; the counts below describe what is left
    // after it.
    r.rel32LabelsFound = program->rel32Labels().size();
    if (trim && !TrimLabels(program.get()))
        return fail("trim", STATUS_LABEL_TRIM_FAILED);
    r.abs32Labels = program->abs32Labels().size();
    r.rel32Labels = program->rel32Labels().size();
    r.instructions = program->instructions().size();

    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(*program);
    if (!encoded)
        return fail("encode", STATUS_FAILED);
    r.ops = encoded->m_Ops.size();
    r.abs32References = encoded->m_Abs32Ix.size();
    r.rel32References = encoded->m_Rel32Ix.size();

    ByteSinkSet sinks;
    ByteSink serialised;
    if (!StoreEncodedProgram(*encoded, &sinks) || !sinks.Serialize(&serialised))
        return fail("store", STATUS_STREAM_ERROR);
    r.serialised.assign(serialised.data(), serialised.data() + serialised.length());
    if (trim) {
        ByteSinkSet streamedSet;
        ByteSink streamed;
        // This encoding starts again from the raw image and must give exactly the bytes stored
        // above, not merely an equivalent program.
        status = EncodeExecutable(image, length, &streamedSet);
        if (status != STATUS_OK)
            return fail("streamed encoding", status);
        if (!streamedSet.Serialize(&streamed)
            || std::vector<uint8_t>(streamed.data(), streamed.data() + streamed.length()) != r.serialised)
            return fail("streamed encoding differs", STATUS_FAILED);
    }

    ByteSourceSet sources;
    if (!sources.Parse(r.serialised.data(), r.serialised.size()))
        return fail("parse", STATUS_STREAM_ERROR);
    std::unique_ptr<EncodedProgram> loaded;
    status = LoadEncodedProgram(&sources, &loaded);
    if (status != STATUS_OK)
        return fail("load", status);

    ByteSink output;
    status = AssembleImage(loaded.get(), &output);
    if (status != STATUS_OK)
        return fail("assemble", status);
    r.assembled.assign(output.data(), output.data() + output.length());
    r.status = STATUS_OK;
    return r;
}

} // namespace testing
} // namespace delta
