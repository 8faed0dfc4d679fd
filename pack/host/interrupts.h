// What an interrupt finds when it ends the process, the same on every host:
// the one temporary file of a write in progress, to remove; whether that
// write goes straight to a device or pipe, which may have taken some of it;
// and, while an InterruptGuard lives, the interrupt noted. Each layer's
// signals.cpp installs the handlers that read them; all of it may be touched
// from a signal handler or the console's handler thread.
#pragma once

#include "pack/host/host.h"

namespace runpack::host {

// Notes the temporary file being written (one too long to keep is not noted).
void NotePendingFile(const fs::path& temporary);
void ForgetPendingFile();
// The path noted, for removal, once: nullptr when none is noted (any more).
const fs::path::value_type* TakePendingFile() noexcept;

void NoteWritingStraight(bool straight);
// What the process says on its way out: nothing was written, unless the
// write went straight to a device or pipe.
const char* InterruptedText() noexcept;

// What InterruptGuard's handler saw; 0 for nothing.
void NoteInterrupt(int interrupt) noexcept;

}  // namespace runpack::host
