#pragma once
// File locks: the lock primitives every writer uses, and the restart file's
// lock. The restart file is the model's state: one updater writes it at a
// time, and a reader waits while an update is under way.

#include <string>

#include "restartfiles.h"

// Takes a lock on the open file, exclusive or shared, owned by this open file
// description: closing other descriptors of the same file (netCDF opens its
// own) leaves it in place, and it goes with the process. With `wait`, waits
// for another holder to let go. False when the lock is not had (errno tells).
bool lockfile(int fd, bool wait, bool shared = false);

// Whether a lock failed because the file system offers no locks at all
// (some parallel and network file systems), rather than because another run
// holds one.
bool nolocks(int err);

// Whether the operator lets runs go on without file locks where the file
// system has none: CMAQGSI_NOLOCK=1. Says so once on standard error, with
// the file named, when it does.
bool unlockedallowed(const std::string& path);

// The advice added to a refusal for want of locks.
extern const char* const NOLOCKADVICE;

// Opens the restart file and locks it for the rest of the run: exclusive and
// open for writing (the updater), or shared and read-only (a reader),
// waiting, and saying so, while another run holds a lock that keeps this one
// out. Returns the descriptor, or -1 when the file cannot be opened so (the
// netCDF open that follows reports why). A lock that cannot be had ends the
// run with a message naming the file and the cause; on a file system without
// locks, CMAQGSI_NOLOCK=1 lets the run go on unlocked.
int lockrestart(const std::string& restart, bool shared);
