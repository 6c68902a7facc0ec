#pragma once
// Keeping the restart file whole across kills and failed writes: one updater
// per restart at a time, and an undo journal (undojournal.h) of the NO2
// values a write-back overwrites, which also takes back the record's line.

#include <string>

#include "record.h"
#include "region.h"
#include "restartlock.h"
#include "undojournal.h"

// Whom a journal belongs to: the restart file itself, by device and inode,
// so that another file put under the same name (the next cycle's restart, a
// re-pointed link) is never taken for it; and the cycle that wrote it.
struct JournalOwner {
    FileIdentity file;
    std::string cycle;
};

// The owner of a restart held open on `fd` for the cycle `cycle`.
JournalOwner journalowner(int fd, const std::string& cycle);

// What a write-back puts into the restart: the increment file's NO2 (ppmV,
// whole and on disk before the journal is saved) times `resfactor`, the
// factor to the restart's own unit, which are `values`.
struct JournalWrite {
    std::string increment;
    float resfactor = 1.0f;
    const float* values = nullptr;
};

// Saves the region's values as the restart file now stores them, with the
// owner, the restart's size, the record's size, the region and what is about
// to be written (the increment file, the factor and the values' checksum),
// and puts the journal and its folder on disk. Empty text, or what went wrong
// (no journal is then left).
std::string savejournal(const std::string& restart, const JournalOwner& owner, const No2Region& region,
                        const float* saved, const JournalWrite& written);

// How a journal is applied. RECOVER: at the start of a run, to a restart an
// interrupted run left; every cell of the region must hold either the saved
// or the written value (read from the increment file the journal names). UNDO: by the run that wrote it, after its own
// write-back failed; the restart must still be the file it locked.
enum JournalUse { RECOVER, UNDO };

// The floats `buffer` must hold to apply a journal of `values` cells.
long journalbuffer(JournalUse use, long long values);

// Writes the journal's saved values back into the restart file, puts it on
// disk, cuts the record back to what it held before the interrupted update,
// and removes the journal. Prints `done` followed by the journal's path
// on success (and a line more when the journal cannot be removed: it then
// only puts the same values back again); on failure prints what went wrong
// and returns false, leaving the journal. A journal that does not belong to
// the restart (another file, size, grid, checksum, cells holding neither
// value, not a regular file) is never applied: the run ends with "journal
// <journal> does not match restart file <restart>: <why>", both files left
// as they are.
bool restorejournal(const std::string& restart, int lockfd, JournalUse use, float* buffer, long bufferlen,
                    const char* done);

// At the start of a run: when a journal of the restart is there, a previous
// run was interrupted mid-write; restore the restart from it before anything
// else. Ends the run with a message when that fails.
void recoverjournal(const std::string& restart, int lockfd);

// The write-back is on disk: the journal goes. False when it cannot be removed.
bool dropjournal(const std::string& restart);
