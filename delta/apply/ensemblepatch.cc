#include "delta/apply/ensemblepatch.h"

#include "delta/apply/ensemblepatchapplier.h"
#include "delta/common/mappedfile.h"
#include "delta/common/outputfile.h"

namespace delta {

int ApplyEnsemblePatchFiles(const char *oldPath, const char *patchPath, const char *newPath)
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
    ByteSink output;
    const int status = ApplyEnsemblePatchStreams(&base, &patch, &output);
    if (status != STATUS_OK)
        return status;
    if (!WriteFileReplacing(newPath, output.data(), output.length()))
        return STATUS_FILE_IO_FAILED;
    return STATUS_OK;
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
