#include "delta/ensemblepatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delta/ensemblepatchapplier.h"
#include "delta/mappedfile.h"
#include "delta/outputfile.h"

namespace delta {

namespace {

// An empty file cannot be mapped, yet it is a valid base: a patch may create a file's
// first contents. True when path opens for reading and holds no bytes.
bool IsReadableEmptyFile(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    const bool empty = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
    close(fd);
    return empty;
}

} // namespace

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
    if (!oldFile.Open(oldPath) && !IsReadableEmptyFile(oldPath))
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
