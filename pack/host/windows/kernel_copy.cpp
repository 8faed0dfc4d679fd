// The Windows layer copies nothing inside the kernel: CopyInKernel leaves
// every byte to the caller's buffer, so there is nothing to sum later.
#include "pack/host/windows/kernel_copy.h"

namespace runpack::host {

std::uint64_t PendingFile::CopyInKernel(Reader&, std::uint64_t, const CopyTick&) { return 0; }

void PendingFile::SumLater(std::uint64_t, std::uint64_t) { Fail(temporary_, "nothing was copied to sum later"); }

std::vector<WordSum> PendingFile::TakeLateSums() { return {}; }

}  // namespace runpack::host
