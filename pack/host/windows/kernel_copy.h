// Windows has no copy inside the kernel that would spare the read for the
// checksum, so everything is copied through the packer's own buffer, and a
// pending file keeps nothing for it (see kernel_copy.cpp).
#pragma once

#include "pack/host/host.h"

namespace runpack::host {

struct PendingFile::KernelCopy {};

}  // namespace runpack::host
