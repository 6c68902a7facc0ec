#pragma once
// Files that appear whole or not at all. A file is written under a partial
// name beside its final name and renamed into place only once it is complete
// and on disk, so a reader never sees half a file and an earlier file under
// the final name lives until the new one replaces it.

#include <string>

struct SafeFile {
    std::string final;    // the name readers see
    std::string partial;  // "<final>.partial-<pid>" while it is being written
    int lockfd = -1;      // holds this run's lock on the partial file
};

// Removes the partial files that runs no longer alive left for `final` (a
// live run holds a lock on its own), then creates and locks this run's
// partial file. Until safecommit, any end of the process removes it again.
// Returns an empty text, or what went wrong.
std::string safebegin(const std::string& final, SafeFile& f);

// Puts the written partial file on disk, renames it to the final name and
// puts the folder's new entry on disk. Empty text, or what went wrong (the
// partial file is then removed).
std::string safecommit(SafeFile& f);

// Removes the partial file at once.
void safediscard(SafeFile& f);

// Checks a closed netCDF file against its own header: the file holds every
// byte the header declares, and the last `n` values of float variable `var`
// (as they end its first record) read back as `values` holds them. Catches a
// final buffer that netCDF failed to write without saying so. Empty text, or
// what differs.
std::string checkwritten(const std::string& path, const char* var, const float* values, long n);

// Takes an exclusive lock on the open file, owned by this open file
// description: closing other descriptors of the same file (netCDF opens its
// own) leaves it in place, and it goes with the process. With `wait`, waits
// for another holder to let go. False when the lock is not had (errno tells).
bool lockfile(int fd, bool wait);

// Puts the folder that holds `path` on disk (its entries: a rename, an unlink).
// False when that fails.
bool syncfolder(const std::string& path);

// Puts the file on disk through an open descriptor, or by opening it. False when that fails.
bool syncfile(const std::string& path);
