#include "delta/apply/ensemblepatch.h"

#include "delta/apply/ensemblepatchapplier.h"
#include "delta/common/mappedfile.h"
#include "delta/common/outputfile.h"

namespace delta {

namespace {

int applyTo(const char *oldPath, const char *patchPath, const WriteBytes &write)
{
    MappedFile patchFile;
    if (!patchFile.Open(patchPath))
        return STATUS_PATCH_OPEN_FAILED;
    {
        // Reject what is not a patch of ours before touching the old file.
        ByteSource header(patchFile.data(), patchFile.length());
        EnsemblePatchApplier scratch;
        const int status = scratch.ReadHeader(&header);
        if (status != STATUS_OK)
            return status;
    }

    MappedFile oldFile;
    if (!oldFile.Open(oldPath) && !MappedFile::IsReadableEmptyFile(oldPath))
        return STATUS_FILE_IO_FAILED;

    ByteSource base;
    if (oldFile.valid())
        base.Init(oldFile.data(), oldFile.length());
    ByteSource patch(patchFile.data(), patchFile.length());
    // The new bytes go to the writer as they come, so that they are never held whole.
    bool written = true;
    EnsemblePatchApplier applier;
    applier.setBaseIdle([&oldFile] { oldFile.Evict(); });
    applier.setBaseRead([&oldFile](const uint8_t *bytes, size_t length) { oldFile.Evict(bytes, length); });
    int status = applier.ReadHeader(&patch);
    if (status == STATUS_OK) {
        status = applier.Apply(&base, &patch, [&](const uint8_t *bytes, size_t count) {
            return (written = write(bytes, count));
        });
    }
    if (status != STATUS_OK && !written)
        return STATUS_FILE_IO_FAILED;
    return status;
}

} // namespace

Outcome ApplyEnsemblePatchTo(const char *oldPath, const char *patchPath, const WriteBytes &write)
{
    FailureScope scope;
    return scope.outcome(applyTo(oldPath, patchPath, write));
}

int ApplyEnsemblePatchFiles(const char *oldPath, const char *patchPath, const char *newPath)
{
    // The file is created with the first new byte (a wrong base creates none) and replaces
    // the path only once they all checked out.
    ReplacingFile output;
    bool opened = false;
    const auto open = [&output, &opened, newPath] { return opened || (opened = output.Open(newPath)); };
    const int status = ApplyEnsemblePatchTo(oldPath, patchPath, [&](const uint8_t *bytes, size_t count) {
                           return open() && output.Write(bytes, count);
                       }).status;
    if (status != STATUS_OK)
        return status;
    return open() && output.Commit() ? STATUS_OK : STATUS_FILE_IO_FAILED;
}

int ApplyEnsemblePatchStreams(ByteSource *base, ByteSource *patch, ByteSink *output)
{
    EnsemblePatchApplier applier;
    const int status = applier.ReadHeader(patch);
    if (status != STATUS_OK)
        return status;
    return applier.Apply(base, patch, output);
}

} // namespace delta
