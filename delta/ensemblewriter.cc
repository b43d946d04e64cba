#include "delta/ensemblewriter.h"

#include <memory>
#include <new>
#include <set>

#include "delta/blockdiff.h"
#include "delta/blockdiffgenerator.h"
#include "delta/checksum.h"
#include "delta/disassembler.h"
#include "delta/ensemblepatch.h"
#include "delta/lzma2encoder.h"
#include "delta/status.h"
#include "delta/transformationpatcher.h"

namespace delta {

namespace {

// What each correction turns from and into, and the element descriptions.
struct Streams
{
    ByteSink descriptions;
    ByteSink predictedParameters;
    ByteSink correctedParameters;
    ByteSink transformedElements;
    ByteSink correctedElements;
    ByteSink prediction; // the base followed by the reformed elements
};

bool Copy(const ByteSink &from, ByteSink *to)
{
    return !from.failed() && to->Write(from.data(), from.length());
}

// Describes the elements and reads the description back through the patchers, as the
// applier will, so that both sides agree on every element.
int Describe(const ByteSource &base, const std::vector<EnsembleElement> &elements, ByteSink *descriptions,
             std::vector<std::unique_ptr<TransformationPatcher>> *patchers)
{
    if (elements.size() > UINT32_MAX || !descriptions->WriteVarint(uint32_t(elements.size())))
        return STATUS_STREAM_ERROR;
    for (const EnsembleElement &element : elements) {
        if (element.kind < EXE_WIN_32_X86 || element.kind > EXE_MACHO_X64)
            return STATUS_BAD_HEADER;
        if (!descriptions->WriteVarint(uint32_t(element.kind)))
            return STATUS_STREAM_ERROR;
    }
    for (const EnsembleElement &element : elements) {
        if (!descriptions->WriteVarint(element.baseOffset) || !descriptions->WriteVarint(element.baseLength))
            return STATUS_STREAM_ERROR;
    }

    ByteSource reader(*descriptions);
    uint32_t skipped;
    for (size_t i = 0; i <= elements.size(); ++i)
        reader.ReadVarint(&skipped); // the count and the kinds
    for (size_t i = 0; i < elements.size(); ++i) {
        std::unique_ptr<TransformationPatcher> patcher(new (std::nothrow)
                                                           PatcherX86_32(base.position(), base.Remaining()));
        if (!patcher)
            return STATUS_STREAM_ERROR;
        const int status = patcher->ReadParameters(&reader);
        if (status != STATUS_OK)
            return status;
        patchers->push_back(std::move(patcher));
    }
    return STATUS_OK;
}

int Prepare(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
            const std::vector<LabelNumbering> &numberings, Streams *streams)
{
    std::vector<std::unique_ptr<TransformationPatcher>> patchers;
    int status = Describe(base, elements, &streams->descriptions, &patchers);
    if (status != STATUS_OK)
        return status;

    ByteSinkSet predicted, transformed, corrected;
    for (size_t i = 0; i < patchers.size(); ++i) {
        ByteSinkSet parameters;
        status = patchers[i]->PredictParameters(&parameters);
        if (status != STATUS_OK)
            return status;
        if (!predicted.WriteNestedSet(&parameters))
            return STATUS_STREAM_ERROR;

        // The patchers of today take no parameters, so the corrected ones are the
        // predicted ones and each element is transformed with none.
        ByteSourceSet none;
        ByteSinkSet element;
        status = patchers[i]->TransformElement(&none, &element);
        if (status != STATUS_OK)
            return status;
        if (!transformed.WriteNestedSet(&element))
            return STATUS_STREAM_ERROR;

        const EnsembleElement &pair = elements[i];
        if (pair.newOffset > newBytes.Remaining() || pair.newLength > newBytes.Remaining() - pair.newOffset)
            return STATUS_BAD_ELEMENT_RANGE;
        ByteSinkSet target;
        status = TransformNewElement(newBytes.position() + pair.newOffset, pair.newLength,
                                     numberings.empty() ? nullptr : &numberings[i], &target);
        if (status != STATUS_OK)
            return status;
        if (!corrected.WriteNestedSet(&target))
            return STATUS_STREAM_ERROR;
    }
    if (!predicted.Serialize(&streams->predictedParameters) ||
        !Copy(streams->predictedParameters, &streams->correctedParameters) ||
        !transformed.Serialize(&streams->transformedElements) || !corrected.Serialize(&streams->correctedElements))
        return STATUS_STREAM_ERROR;

    // The prediction the applier builds: the base, then each corrected element assembled.
    if (!streams->prediction.Write(base.position(), base.Remaining()))
        return STATUS_STREAM_ERROR;
    ByteSourceSet elementSet;
    if (!elementSet.Parse(streams->correctedElements.data(), streams->correctedElements.length()))
        return STATUS_STREAM_ERROR;
    for (size_t i = 0; i < patchers.size(); ++i) {
        ByteSourceSet own;
        if (!elementSet.ReadNestedSet(&own))
            return STATUS_STREAM_ERROR;
        status = patchers[i]->ReformElement(&own, &streams->prediction);
        if (status != STATUS_OK)
            return status;
    }
    return streams->prediction.failed() ? STATUS_STREAM_ERROR : STATUS_OK;
}

// Candidate block diffs of one correction: from old to now in each method when 'methods'
// is set, else in method 0 alone (which the body's compression then covers).
bool DiffCandidates(const uint8_t *old, size_t oldLength, const uint8_t *now, size_t newLength, bool methods,
                    std::vector<ByteSink> *candidates)
{
    ByteSink uncompressed;
    ByteSource oldSource(old, oldLength);
    ByteSource newSource(now, newLength);
    if (!GenerateBlockDiff(&oldSource, &newSource, &uncompressed, false, BlockDiffUncompressed))
        return false;
    for (int method = BlockDiffThreeLzma2Blocks; methods && method <= BlockDiffOneLzma2Block; ++method) {
        ByteSource source(uncompressed);
        candidates->emplace_back();
        if (!RecompressBlockDiff(&source, &candidates->back(), false, method))
            return false;
    }
    candidates->push_back(std::move(uncompressed));
    return true;
}

// The body stream set of the four streams, compressed as one LZMA2 block.
bool CompressBody(const ByteSink *const streams[ENSEMBLE_STREAM_COUNT], ByteSink *block)
{
    ByteSinkSet set;
    set.set_count(ENSEMBLE_STREAM_COUNT);
    for (uint32_t i = 0; i < ENSEMBLE_STREAM_COUNT; ++i) {
        if (!Copy(*streams[i], set.stream(i)))
            return false;
    }
    ByteSink serialised;
    return set.Serialize(&serialised) && WriteLzma2Block(serialised.data(), serialised.length(), block);
}

// Gives the listed labels their new indexes; false when two labels would share one.
bool Renumber(const DisassembledProgram::LabelMap &labels, const std::map<uint32_t, int32_t> &indexes)
{
    if (indexes.empty())
        return true;
    std::set<int32_t> used;
    for (const auto &entry : labels) {
        const auto chosen = indexes.find(entry.first);
        if (chosen != indexes.end())
            entry.second->m_Index = chosen->second;
        if (entry.second->m_Index < 0 || !used.insert(entry.second->m_Index).second)
            return false;
    }
    return true;
}

} // namespace

int TransformNewElement(const uint8_t *bytes, size_t length, const LabelNumbering *numbering, ByteSinkSet *set)
{
    if (!numbering || numbering->empty())
        return TransformExecutable(bytes, length, set);
    std::unique_ptr<DisassembledProgram> program;
    const int status = DisassembleExecutable(bytes, length, &program);
    if (status != STATUS_OK)
        return status;
    if (!TrimLabels(program.get()) || !Renumber(program->rel32Labels(), numbering->rel32Indexes) ||
        !Renumber(program->abs32Labels(), numbering->abs32Indexes))
        return STATUS_LABEL_TRIM_FAILED;
    return StoreProgram(std::move(program), set);
}

int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       ByteSink *patch)
{
    return WriteEnsemblePatch(base, newBytes, elements, {}, patch);
}

int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       const std::vector<LabelNumbering> &numberings, ByteSink *patch)
{
    if (!numberings.empty() && numberings.size() != elements.size())
        return STATUS_FAILED;
    Streams streams;
    int status = Prepare(base, newBytes, elements, numberings, &streams);
    if (status != STATUS_OK)
        return status;

    // Candidates of the three corrections, indexed by stream. Without elements the first
    // two correct an empty set to itself and need no choice.
    std::vector<ByteSink> candidates[ENSEMBLE_STREAM_COUNT];
    const bool choose = !elements.empty();
    if (!DiffCandidates(streams.predictedParameters.data(), streams.predictedParameters.length(),
                        streams.correctedParameters.data(), streams.correctedParameters.length(), choose,
                        &candidates[ENSEMBLE_PARAMETER_CORRECTION]) ||
        !DiffCandidates(streams.transformedElements.data(), streams.transformedElements.length(),
                        streams.correctedElements.data(), streams.correctedElements.length(), choose,
                        &candidates[ENSEMBLE_ELEMENT_CORRECTION]) ||
        !DiffCandidates(streams.prediction.data(), streams.prediction.length(), newBytes.position(),
                        newBytes.Remaining(), true, &candidates[ENSEMBLE_CORRECTION]) ||
        // The new bytes taken whole, for files that share nothing with the prediction: the
        // matches found there only add noise to the diff bytes.
        !DiffCandidates(nullptr, 0, newBytes.position(), newBytes.Remaining(), false,
                        &candidates[ENSEMBLE_CORRECTION]))
        return STATUS_FAILED;

    // The body is compressed once more, so the diff that is smallest alone need not give
    // the smallest patch: each correction in turn (the largest first) takes the candidate
    // that gives the smallest compressed body with the others as chosen so far.
    const ByteSink *chosen[ENSEMBLE_STREAM_COUNT] = {&streams.descriptions};
    for (uint32_t stream = ENSEMBLE_PARAMETER_CORRECTION; stream < ENSEMBLE_STREAM_COUNT; ++stream)
        chosen[stream] = &candidates[stream].front();
    ByteSink best;
    if (!CompressBody(chosen, &best))
        return STATUS_STREAM_ERROR;
    for (uint32_t stream : {ENSEMBLE_CORRECTION, ENSEMBLE_ELEMENT_CORRECTION, ENSEMBLE_PARAMETER_CORRECTION}) {
        const ByteSink *kept = chosen[stream];
        for (size_t i = 1; i < candidates[stream].size(); ++i) {
            chosen[stream] = &candidates[stream][i];
            ByteSink body;
            if (!CompressBody(chosen, &body))
                return STATUS_STREAM_ERROR;
            if (body.length() < best.length()) {
                best = std::move(body);
                kept = chosen[stream];
            }
        }
        chosen[stream] = kept;
    }

    const ByteSink &prediction = streams.prediction;
    if (!patch->WriteVarint(kEnsemblePatchMagic) || !patch->WriteVarint(kEnsemblePatchVersion) ||
        !patch->WriteVarint(Checksum(base.position(), base.Remaining())) ||
        !patch->WriteVarint(Checksum(newBytes.position(), newBytes.Remaining())) ||
        !patch->WriteVarint(prediction.length()) || !patch->Append(&best))
        return STATUS_STREAM_ERROR;
    return STATUS_OK;
}

} // namespace delta
