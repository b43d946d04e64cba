#include "delta/make/ensemblewriter.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <cstring>
#include <new>
#include <set>

#include "delta/apply/blockdiff.h"
#include "delta/apply/ensemblepatch.h"
#include "delta/apply/transformationpatcher.h"
#include "delta/common/checksum.h"
#include "delta/common/jobs.h"
#include "delta/common/largebuffer.h"
#include "delta/common/status.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/lzma2encoder.h"

namespace delta {

namespace {

bool Copy(const ByteSink &from, ByteSink *to)
{
    return !from.failed() && to->Write(from.data(), from.length());
}

// Describes the elements and reads the description back through the patchers, as the
// applier will, so that both sides agree on every element.
int Describe(const ByteSource &base, const std::vector<EnsembleElement> &elements, ByteSink *descriptions,
             std::vector<std::unique_ptr<TransformationPatcher>> *patchers, PatchFormat format)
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
                                                           PatcherX86_32(base.position(), base.Remaining(),
                                                                         TransformRevision(format)));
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
            const std::vector<LabelNumbering> &numberings, PatchFormat format, EnsembleParts *parts)
{
    std::vector<std::unique_ptr<TransformationPatcher>> patchers;
    ByteSink descriptions;
    int status = Describe(base, elements, &descriptions, &patchers, format);
    if (status != STATUS_OK)
        return status;

    ByteSinkSet transformed, corrected;
    for (size_t i = 0; i < patchers.size(); ++i) {
        // The patchers of today take no parameters, so each element is transformed with none.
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
                                     numberings.empty() ? nullptr : &numberings[i], &target,
                                     TransformRevision(format));
        if (status != STATUS_OK)
            return status;
        if (!corrected.WriteNestedSet(&target))
            return STATUS_STREAM_ERROR;
    }
    parts->elements = elements;
    parts->format = format;
    parts->corrected.emplace_back();
    if (!transformed.Serialize(&parts->transformed) || !corrected.Serialize(&parts->corrected.back()))
        return STATUS_STREAM_ERROR;

    // The prediction the applier builds: the base, then each corrected element assembled.
    // Without elements it is the base itself, which the diff reads in place.
    if (elements.empty())
        return STATUS_OK;
    if (!parts->prediction.Write(base.position(), base.Remaining()))
        return STATUS_STREAM_ERROR;
    ByteSourceSet elementSet;
    if (!elementSet.Parse(parts->corrected.back().data(), parts->corrected.back().length()))
        return STATUS_STREAM_ERROR;
    for (size_t i = 0; i < patchers.size(); ++i) {
        ByteSourceSet own;
        if (!elementSet.ReadNestedSet(&own))
            return STATUS_STREAM_ERROR;
        status = patchers[i]->ReformElement(&own, &parts->prediction);
        if (status != STATUS_OK)
            return status;
    }
    return parts->prediction.failed() ? STATUS_STREAM_ERROR : STATUS_OK;
}

// One possible block diff of a correction, and its bytes compressed on their own.
struct Candidate
{
    ByteSink diff;
    Lzma2Run run;
    // Above the whole-body limit: the uncompressed diff this candidate is rewritten from in
    // method 1, in the same job as its run.
    Candidate *from = nullptr;
    // Not a candidate itself, only the source of its method 1 candidate.
    bool sourceOnly = false;
    // The jobs still to read diff (see ChooseAndCompress).
    int readers = 0;
};

// Up to this many bytes of uncompressed diffs in all, each choice is judged by compressing
// the whole body with it. Above, each candidate is compressed on its own and the body is
// joined from the chosen runs, so the choice is exact there too; method 2 is then left
// out, being the same bytes as method 0 compressed with a smaller dictionary (on real
// programs it never came out smaller). So is method 0 of an element correction, its
// uncompressed diff as one run: on the real programs of the benchmarks it came out 0.1 to
// 1.3 percent larger than method 1 every time, and took as long to compress as all the rest
// of the patch.
constexpr uint64_t kWholeBodyLimit = 1u << 20;
// The dictionary of a run: enough for the far matches of a diff's payload, while two
// encoders at once stay near the memory of the block diff's suffix array.
constexpr uint32_t kRunDictionary = 8u << 20;
// Runs longer than this take an encoder with a large dictionary (see lzma2encoder.cc).
constexpr uint64_t kLargeRun = 2u << 20;

// The length of the extra bytes of an uncompressed diff: the bytes that no match covered.
uint32_t ExtraLength(const ByteSink &diff)
{
    ByteSource source(diff);
    uint8_t method;
    uint32_t size, control, diffLength, extra;
    return source.ReadByte(&method) && source.ReadVarint(&size) && source.ReadVarint(&control) &&
                   source.ReadVarint(&diffLength) && source.ReadVarint(&extra)
               ? extra
               : 0;
}

// The body stream set of the four streams, compressed as one LZMA2 block.
bool CompressBody(const ByteSink *const streams[ENSEMBLE_STREAM_COUNT], Lzma2Effort effort, ByteSink *block)
{
    ByteSinkSet set;
    set.set_count(ENSEMBLE_STREAM_COUNT);
    for (uint32_t i = 0; i < ENSEMBLE_STREAM_COUNT; ++i) {
        if (!Copy(*streams[i], set.stream(i)))
            return false;
    }
    ByteSink serialised;
    return set.Serialize(&serialised) && WriteLzma2Block(serialised.data(), serialised.length(), block, 0, effort);
}

// The body from the chosen candidates: the set's header and the descriptions as one run,
// then each correction's run.
bool JoinBody(const ByteSink &descriptions, const Candidate *const chosen[ENSEMBLE_STREAM_COUNT], Lzma2Effort effort,
              ByteSink *block)
{
    ByteSink head;
    if (!head.WriteVarint(ByteSourceSet::kVersion) || !head.WriteVarint(ENSEMBLE_STREAM_COUNT) ||
        !head.WriteLengthVarint(descriptions.length()))
        return false;
    for (uint32_t stream = ENSEMBLE_PARAMETER_CORRECTION; stream < ENSEMBLE_STREAM_COUNT; ++stream) {
        if (!head.WriteLengthVarint(chosen[stream]->run.length))
            return false;
    }
    Lzma2Run headRun;
    if (!Copy(descriptions, &head) || !CompressLzma2Run(head.data(), head.length(), kRunDictionary, &headRun, effort))
        return false;
    const Lzma2Run *runs[ENSEMBLE_STREAM_COUNT] = {&headRun};
    for (uint32_t stream = ENSEMBLE_PARAMETER_CORRECTION; stream < ENSEMBLE_STREAM_COUNT; ++stream)
        runs[stream] = &chosen[stream]->run;
    return WriteLzma2Runs(runs, ENSEMBLE_STREAM_COUNT, block);
}

uint64_t NonZeroBytes(const ByteSink &bytes)
{
    const uint8_t *p = bytes.data();
    return uint64_t(bytes.length()) - uint64_t(std::count(p, p + bytes.length(), uint8_t(0)));
}

// Lowers bound to value when value is smaller.
void LowerBound(std::atomic<uint64_t> *bound, uint64_t value)
{
    uint64_t now = bound->load();
    while (value < now && !bound->compare_exchange_weak(now, value)) {
    }
}

// Chooses each correction's candidate and compresses the body into block.
bool ChooseAndCompress(const ByteSink &descriptions, bool large, Lzma2Effort effort,
                       std::vector<Candidate> candidates[ENSEMBLE_STREAM_COUNT], ByteSink *block,
                       const std::atomic<uint64_t> *limit, bool *over, const std::function<void()> &beforeLarge,
                       bool oneAtATime)
{
    if (large) {
        // Each candidate is compressed on its own, on two threads (on one for a patch made
        // beside another); a run gives up as soon as it passes the smallest run of its
        // correction finished so far, which it could not beat, or the patch's limit.
        std::atomic<uint64_t> bounds[ENSEMBLE_STREAM_COUNT];
        for (std::atomic<uint64_t> &bound : bounds)
            bound = UINT64_MAX;
        // The runs of large diffs take an encoder with a large dictionary, which run one at a
        // time: they go last, when the method 1 of their diff has set their bound. Each group
        // starts with the jobs that take longest, which is about the diff bytes that are not
        // zero: a diff of zeros compresses at once, however long.
        struct Job
        {
            uint64_t order;
            std::function<bool()> run;
        };
        // The body takes only the runs, so each diff is freed as soon as the jobs that read it
        // (its own run, and the method 1 rewritten from it) are done.
        std::mutex readersLock;
        const auto done = [&readersLock](Candidate *read) {
            const std::lock_guard<std::mutex> lock(readersLock);
            if (--read->readers == 0)
                read->diff.Release();
        };
        std::vector<Job> ordered;
        for (uint32_t stream = ENSEMBLE_PARAMETER_CORRECTION; stream < ENSEMBLE_STREAM_COUNT; ++stream) {
            for (Candidate &candidate : candidates[stream]) {
                if (candidate.sourceOnly)
                    continue;
                ++candidate.readers;
                if (candidate.from)
                    ++candidate.from->readers;
                std::atomic<uint64_t> *bound = &bounds[stream];
                const ByteSink &source = candidate.from ? candidate.from->diff : candidate.diff;
                const bool large = !candidate.from && source.length() > kLargeRun;
                ordered.push_back({(large ? 0 : uint64_t(1) << 40) + NonZeroBytes(source),
                                   [&candidate, bound, limit, effort, &done, large, &beforeLarge] {
                    if (large && beforeLarge)
                        beforeLarge();
                    if (candidate.from) {
                        ByteSource source(candidate.from->diff);
                        const bool rewritten =
                            RecompressBlockDiff(&source, &candidate.diff, false, BlockDiffThreeLzma2Blocks, effort);
                        done(candidate.from);
                        if (!rewritten)
                            return false;
                    }
                    const bool compressed = CompressLzma2Run(candidate.diff.data(), candidate.diff.length(),
                                                             kRunDictionary, &candidate.run, effort, bound, limit);
                    done(&candidate);
                    if (!compressed)
                        return false;
                    if (!candidate.run.over)
                        LowerBound(bound, candidate.run.chunks.length());
                    return true;
                }});
            }
        }
        std::stable_sort(ordered.begin(), ordered.end(), [](const Job &a, const Job &b) { return a.order > b.order; });
        std::vector<std::function<bool()>> jobs;
        for (const Job &job : ordered)
            jobs.push_back(job.run);
        if (!RunJobs(jobs, oneAtATime ? 1 : 2))
            return false;
        const Candidate *chosen[ENSEMBLE_STREAM_COUNT] = {nullptr};
        for (uint32_t stream = ENSEMBLE_PARAMETER_CORRECTION; stream < ENSEMBLE_STREAM_COUNT; ++stream) {
            for (const Candidate &candidate : candidates[stream]) {
                if (!candidate.sourceOnly && !candidate.run.over &&
                    (!chosen[stream] || candidate.run.chunks.length() < chosen[stream]->run.chunks.length()))
                    chosen[stream] = &candidate;
            }
            if (!chosen[stream]) {
                *over = true;
                return true;
            }
        }
        return JoinBody(descriptions, chosen, effort, block);
    }

    // The body is compressed once more, so the diff that is smallest alone need not give
    // the smallest patch: each correction in turn (the largest first) takes the candidate
    // that gives the smallest compressed body with the others as chosen so far.
    const ByteSink *chosen[ENSEMBLE_STREAM_COUNT] = {&descriptions};
    for (uint32_t stream = ENSEMBLE_PARAMETER_CORRECTION; stream < ENSEMBLE_STREAM_COUNT; ++stream)
        chosen[stream] = &candidates[stream].front().diff;
    if (!CompressBody(chosen, effort, block))
        return false;
    for (uint32_t stream : {ENSEMBLE_CORRECTION, ENSEMBLE_ELEMENT_CORRECTION, ENSEMBLE_PARAMETER_CORRECTION}) {
        const ByteSink *kept = chosen[stream];
        for (size_t i = 1; i < candidates[stream].size(); ++i) {
            chosen[stream] = &candidates[stream][i].diff;
            ByteSink body;
            if (!CompressBody(chosen, effort, &body))
                return false;
            if (body.length() < block->length()) {
                *block = std::move(body);
                kept = chosen[stream];
            }
        }
        chosen[stream] = kept;
    }
    return true;
}

// The candidates of every correction: each block diff in each method, and for the
// ensemble correction also the new bytes taken whole where the prediction explains little
// of them (the matches found there only add noise to the diff bytes).
bool MakeCandidates(const ByteSink &parameters, EnsembleParts *partsGiven, const ByteSource &base,
                    const ByteSource &newBytes, Lzma2Effort effort, PatchLimit *limit, bool *large,
                    std::vector<Candidate> candidates[ENSEMBLE_STREAM_COUNT])
{
    SharedSuffixSort *baseSort = limit ? limit->baseSort : nullptr;
    const EnsembleParts &parts = *partsGiven;
    struct Diff
    {
        ByteSource old, now;
        uint32_t stream;
    };
    std::vector<Diff> diffs;
    diffs.push_back({ByteSource(parameters), ByteSource(parameters), ENSEMBLE_PARAMETER_CORRECTION});
    for (const ByteSink &corrected : parts.corrected)
        diffs.push_back({ByteSource(parts.transformed), ByteSource(corrected), ENSEMBLE_ELEMENT_CORRECTION});
    diffs.push_back({parts.elements.empty() ? base : ByteSource(parts.prediction), newBytes, ENSEMBLE_CORRECTION});

    // First the uncompressed diffs, then their other methods.
    std::vector<ByteSink> plain(diffs.size() + 1);
    std::vector<std::function<bool()>> jobs;
    for (size_t i = 0; i < diffs.size(); ++i) {
        // Without elements the correction's diff searches the base.
        SharedSuffixSort *shared = parts.elements.empty() && i + 1 == diffs.size() ? baseSort : nullptr;
        jobs.push_back([&diffs, &plain, i, shared] {
            ByteSource old = diffs[i].old, now = diffs[i].now;
            return GenerateBlockDiff(&old, &now, &plain[i], false, BlockDiffUncompressed, Lzma2Normal, shared);
        });
    }
    // The elements are reassembled at the end of the prediction as the new file holds them:
    // those are known matches, and only the base is sorted for the rest (sorting the
    // prediction, base and elements, would take twice the memory to find them again).
    const uint8_t *tail = nullptr;
    size_t tailLength = 0;
    if (parts.elementInPlace && parts.elements.size() == 1) {
        tail = newBytes.position() + parts.elements[0].newOffset;
        tailLength = parts.elements[0].newLength;
    } else if (!parts.elements.empty() && parts.prediction.length() >= base.Remaining()) {
        tail = parts.prediction.data() + base.Remaining();
        tailLength = parts.prediction.length() - base.Remaining();
    }
    if (!parts.elements.empty()) {
        std::vector<KnownMatch> known;
        uint64_t at = base.Remaining();
        for (const EnsembleElement &element : parts.elements) {
            known.push_back(KnownMatch{element.newOffset, uint64_t(element.newOffset) + element.newLength, at});
            at += element.newLength;
        }
        std::sort(known.begin(), known.end(),
                  [](const KnownMatch &a, const KnownMatch &b) { return a.newStart < b.newStart; });
        // Elements of the new file do not overlap; should two, the later one is left out.
        size_t kept = 0;
        for (const KnownMatch &match : known) {
            if (kept == 0 || known[kept - 1].newEnd <= match.newStart)
                known[kept++] = match;
        }
        known.resize(kept);
        jobs.back() = [&diffs, &plain, &base, tail, tailLength, known = std::move(known), i = diffs.size() - 1,
                       baseSort] {
            ByteSource now = diffs[i].now;
            return GenerateBlockDiffWithKnownMatches(base.position(), base.Remaining(), tail, tailLength, &now, known,
                                                     &plain[i], BlockDiffUncompressed, baseSort);
        };
    }
    // An element that is the whole new file is reassembled at the end of the prediction, so
    // the correction is that one match: sorting the prediction (base and element, twice the
    // file) would only find it again. Its diff, a new file's worth of zero diff bytes, is
    // written once the other diffs are made and their inputs freed.
    const size_t wholeLength = newBytes.Remaining();
    size_t copyBase = SIZE_MAX;
    if (parts.elements.size() == 1 && parts.elements[0].newOffset == 0 && parts.elements[0].newLength == wholeLength &&
        (parts.elementInPlace || parts.prediction.length() >= wholeLength)) {
        const size_t baseLength = parts.elementInPlace ? base.Remaining() : parts.prediction.length() - wholeLength;
        if (parts.elementInPlace ||
            std::memcmp(parts.prediction.data() + baseLength, newBytes.position(), wholeLength) == 0) {
            copyBase = baseLength;
            jobs.pop_back();
        }
    }
    // The diff that searches the shared sort goes first and alone, so that the sort can go
    // before the others sort what they search.
    if (baseSort && !jobs.empty()) {
        const bool searched = jobs.back()();
        jobs.pop_back();
        if (limit->sorted)
            limit->sorted();
        if (!searched)
            return false;
    }
    if (!RunJobs(jobs))
        return false;
    // The programs and the prediction are in the diffs now; their memory goes to the
    // compression, and so do the pages the diffs' own working memory held.
    partsGiven->transformed.Release();
    partsGiven->corrected.clear();
    partsGiven->prediction.Release();
    ReleaseFreedMemory();
    if (copyBase != SIZE_MAX &&
        !WriteCopyBlockDiff(copyBase + wholeLength, copyBase, wholeLength, &plain[diffs.size() - 1]))
        return false;
    uint64_t total = 0;
    for (const ByteSink &diff : plain)
        total += diff.length();
    *large = total > kWholeBodyLimit;
    const uint64_t newLength = newBytes.Remaining();
    const bool whole =
        newLength * 2 < kWholeBodyLimit || uint64_t(ExtraLength(plain[diffs.size() - 1])) * 2 > newLength;
    if (whole) {
        ByteSource none, now = newBytes;
        if (!GenerateBlockDiff(&none, &now, &plain.back(), false, BlockDiffUncompressed))
            return false;
        diffs.push_back({ByteSource(), newBytes, ENSEMBLE_CORRECTION});
    } else {
        plain.pop_back();
    }

    // Without elements the first two corrections turn an empty set into itself and need
    // no other method.
    const auto methods = [&](size_t i) {
        return (!whole || i + 1 < plain.size()) &&
               (diffs[i].stream == ENSEMBLE_CORRECTION || !parts.elements.empty());
    };
    if (*large) {
        // Method 1 is made in the job that compresses it (see ChooseAndCompress), from the
        // uncompressed diff, which is then its sibling.
        std::vector<std::pair<uint32_t, size_t>> rewritten; // (stream, the method 1 candidate)
        for (size_t i = 0; i < plain.size(); ++i) {
            std::vector<Candidate> &own = candidates[diffs[i].stream];
            if (methods(i)) {
                rewritten.emplace_back(diffs[i].stream, own.size());
                own.emplace_back();
            }
            own.emplace_back();
            own.back().diff = std::move(plain[i]);
            own.back().sourceOnly = methods(i) && diffs[i].stream == ENSEMBLE_ELEMENT_CORRECTION;
        }
        for (const auto &entry : rewritten)
            candidates[entry.first][entry.second].from = &candidates[entry.first][entry.second + 1];
        return true;
    }
    jobs.clear();
    std::vector<ByteSink> recompressed(plain.size() * 2);
    for (size_t i = 0; i < plain.size(); ++i) {
        if (!methods(i))
            continue;
        for (int method : {BlockDiffThreeLzma2Blocks, BlockDiffOneLzma2Block}) {
            ByteSink *into = &recompressed[i * 2 + size_t(method - 1)];
            jobs.push_back([&plain, i, method, into, effort] {
                ByteSource source(plain[i]);
                return RecompressBlockDiff(&source, into, false, method, effort);
            });
        }
    }
    if (!RunJobs(jobs))
        return false;
    // In the order the choice prefers on ties: the compressed methods first.
    for (size_t i = 0; i < plain.size(); ++i) {
        std::vector<Candidate> &own = candidates[diffs[i].stream];
        if (methods(i)) {
            for (size_t m = 0; m < 2; ++m) {
                own.emplace_back();
                own.back().diff = std::move(recompressed[i * 2 + m]);
            }
        }
        own.emplace_back();
        own.back().diff = std::move(plain[i]);
    }
    return true;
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

bool ApplyLabelNumbering(DisassembledProgram *program, const LabelNumbering &numbering)
{
    return Renumber(program->rel32Labels(), numbering.rel32Indexes) &&
           Renumber(program->abs32Labels(), numbering.abs32Indexes);
}

int TransformNewElement(const uint8_t *bytes, size_t length, const LabelNumbering *numbering, ByteSinkSet *set,
                        int revision)
{
    if (!numbering || numbering->empty())
        return TransformExecutable(bytes, length, set, revision);
    std::unique_ptr<DisassembledProgram> program;
    const int status = DisassembleTrimmed(bytes, length, &program, revision);
    if (status != STATUS_OK)
        return status;
    if (!ApplyLabelNumbering(program.get(), *numbering))
        return STATUS_LABEL_TRIM_FAILED;
    return StoreProgram(std::move(program), set);
}

int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       ByteSink *patch, Lzma2Effort effort, PatchLimit *limit, PatchFormat format)
{
    return WriteEnsemblePatch(base, newBytes, elements, {}, patch, effort, limit, format);
}

int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       const std::vector<LabelNumbering> &numberings, ByteSink *patch, Lzma2Effort effort,
                       PatchLimit *limit, PatchFormat format)
{
    if (!numberings.empty() && numberings.size() != elements.size())
        return STATUS_FAILED;
    EnsembleParts parts;
    const int status = Prepare(base, newBytes, elements, numberings, format, &parts);
    return status == STATUS_OK ? WritePreparedEnsemblePatch(base, newBytes, std::move(parts), patch, effort, limit)
                                 : status;
}

int WritePreparedEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, EnsembleParts &&parts,
                               ByteSink *patch, Lzma2Effort effort, PatchLimit *limit)
{
    if (parts.corrected.empty())
        return STATUS_FAILED;
    std::vector<std::unique_ptr<TransformationPatcher>> patchers;
    ByteSink descriptions;
    int status = Describe(base, parts.elements, &descriptions, &patchers, parts.format);
    if (status != STATUS_OK)
        return status;
    // The parameters the applier predicts; the patchers of today take none, so the
    // correction leaves them as they are.
    ByteSinkSet predicted;
    for (const auto &patcher : patchers) {
        ByteSinkSet own;
        status = patcher->PredictParameters(&own);
        if (status != STATUS_OK)
            return status;
        if (!predicted.WriteNestedSet(&own))
            return STATUS_STREAM_ERROR;
    }
    ByteSink parameters;
    if (!predicted.Serialize(&parameters))
        return STATUS_STREAM_ERROR;

    const uint64_t predictionLength =
        parts.elements.empty() ? base.Remaining()
        : parts.elementInPlace && parts.elements.size() == 1 ? uint64_t(base.Remaining()) + parts.elements[0].newLength
                                                             : parts.prediction.length();
    if (predictionLength > UINT32_MAX)
        return STATUS_STREAM_ERROR;
    std::vector<Candidate> candidates[ENSEMBLE_STREAM_COUNT];
    bool large = false;
    const bool made = MakeCandidates(parameters, &parts, base, newBytes, effort, limit, &large, candidates);
    if (limit && limit->diffed)
        limit->diffed();
    if (!made)
        return STATUS_FAILED;
    ByteSink body;
    bool over = false;
    if (!ChooseAndCompress(descriptions, large, effort, candidates, &body, limit ? limit->bytes : nullptr, &over,
                           limit ? limit->beforeLarge : std::function<void()>(), limit && limit->oneAtATime))
        return STATUS_STREAM_ERROR;
    if (over) {
        if (!limit)
            return STATUS_FAILED;
        limit->over = true;
        return STATUS_OK;
    }

    if (!patch->WriteVarint(kEnsemblePatchMagic) || !patch->WriteVarint(EnsemblePatchVersion(parts.format)) ||
        !patch->WriteVarint(Checksum(base.position(), base.Remaining())) ||
        !patch->WriteVarint(Checksum(newBytes.position(), newBytes.Remaining())) ||
        !patch->WriteVarint(uint32_t(predictionLength)) || !patch->Append(&body))
        return STATUS_STREAM_ERROR;
    return STATUS_OK;
}

} // namespace delta
