#pragma once
// The restart file is the model's state: one updater writes it at a time, and
// a reader waits while an update is under way.

#include <string>

#include "restartfiles.h"

// Opens the restart file and locks it for the rest of the run: exclusive and
// open for writing (the updater), or shared and read-only (a reader),
// waiting, and saying so, while another run holds a lock that keeps this one
// out. Returns the descriptor, or -1 when the file cannot be opened so (the
// netCDF open that follows reports why). A lock that cannot be had ends the
// run with a message naming the file and the cause; on a file system without
// locks, CMAQGSI_NOLOCK=1 lets the run go on unlocked.
int lockrestart(const std::string& restart, bool shared);
