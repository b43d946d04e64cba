#pragma once

// The inputs of the tests over real ELF files: every regular file of the directory named by
// HRW_ELF_DIR (for example a system library directory), or by default a few binaries of
// this machine.

#include <string>
#include <vector>

namespace delta {
namespace testing {

// The ELF files among the inputs, sorted, each real file once (links and copies of one
// library resolved to their target).
std::vector<std::string> ElfDirectoryFiles();

// Whether the inputs are the default binaries (HRW_ELF_DIR not set), which this machine's
// engine must handle completely.
bool ElfDirectoryIsDefault();

} // namespace testing
} // namespace delta
