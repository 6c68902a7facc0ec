#pragma once
// Keeping the restart file whole across kills and failed writes: one updater
// per restart at a time, and an undo journal of the NO2 values a write-back
// overwrites.

#include <string>

// Takes the exclusive lock of the restart file for the rest of the run,
// waiting (and saying so) while another updater holds it. Returns the
// descriptor that holds the lock, which also serves to put the restart on
// disk. A restart that cannot be locked ends the run with a message.
int lockrestart(const std::string& restart);

// The region of the restart file's NO2 that a write-back overwrites: the
// lowest nz layers of the first time step, ny rows by nx columns.
struct No2Region {
    int nx = 0, ny = 0, nz = 0;
};

// The journal of a restart file: "<restart>.no2undo".
std::string journalpath(const std::string& restart);

// Saves the region's values as the restart file now stores them, with the
// restart's size and the region, and puts the journal and its folder on disk.
// Empty text, or what went wrong (no journal is then left).
std::string savejournal(const std::string& restart, const No2Region& region, const float* stored);

// Writes the journal's values back into the restart file, puts it on disk and
// removes the journal. `buffer` holds at least the journal's values. Prints
// `done` followed by the journal's path on success (and a line more when the
// journal cannot be removed: it then only puts the same values back again);
// on failure prints what went wrong and returns false, leaving the journal. A journal that does
// not match its restart (size, grid, checksum) is never applied: the run ends
// with a message naming both files.
bool restorejournal(const std::string& restart, int lockfd, float* buffer, long bufferlen, const char* done);

// At the start of a run: when a journal of the restart is there, a previous
// run was interrupted mid-write; restore the restart from it before anything
// else. Ends the run with a message when that fails.
void recoverjournal(const std::string& restart, int lockfd);

// The write-back is on disk: the journal goes. False when it cannot be removed.
bool dropjournal(const std::string& restart);
