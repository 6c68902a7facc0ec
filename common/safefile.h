#pragma once
// Files that appear whole or not at all. A file is written under a partial
// name beside its final name and renamed into place only once it is complete
// and on disk, so a reader never sees half a file and an earlier file under
// the final name lives until the new one replaces it.

#include <cstddef>
#include <string>

// A SafeFile lives until the process ends: from safebegin until safecommit
// or safediscard, the exit handler that removes this run's unfinished
// partial files holds its address, and a run stops by exit() wherever a
// failure is found (fatalstop, ncfatal, a failed check), without unwinding
// and perhaps after the routine that began the file has returned. So each
// writer keeps its own as a `static SafeFile`.
struct SafeFile {
    std::string final;    // the name readers see
    std::string partial;  // "<final>.partial-<host>-<pid namespace>-<pid>-<token>" while it is written
    int lockfd = -1;      // the partial file, open; holds this run's lock on it where locks exist
};

// Removes the partial files that runs no longer alive left for `final` (a
// live run holds a lock on its own), then creates this run's partial file
// under a name no other run, host or container can hold, and locks it. Until
// safecommit, any end of the process removes it again. Returns an empty text,
// or what went wrong, naming the file and the cause; no file is then left.
std::string safebegin(const std::string& final, SafeFile& f);

// Puts the written partial file on disk with the mode (and group, where
// allowed) of the file it replaces, renames it to the final name and puts the
// folder's new entry on disk. Empty text, or what went wrong (the partial
// file is then removed).
std::string safecommit(SafeFile& f);

// Removes the partial file at once.
void safediscard(SafeFile& f);

// How ending a netCDF file written under the partial name went.
struct NetcdfCommit {
    const char* failedcall = nullptr;  // "nc_sync" or "nc_close" when that call failed, with
    int status = 0;                    // its netCDF status; the partial file then stays for the stop to remove
    std::string why;                   // else what checkwritten or safecommit found; empty: the file is in place
};

// Ends a netCDF file open as `ncid` on f's partial name and gives it its
// name: nc_sync (netCDF writes its last buffer on close and may drop a
// failure of that write: the sync reports it), nc_close, checkwritten on
// `var`'s last `n` values, then safecommit. Stops at the first failure.
NetcdfCommit commitnetcdf(int ncid, SafeFile& f, const char* var, const float* values, long n);

// Checks a closed netCDF file against its own header: the file holds every
// byte the header declares, and the last `n` values of float variable `var`
// (as they end its first record) read back as `values` holds them. Catches a
// final buffer that netCDF failed to write without saying so. Empty text, or
// what differs.
std::string checkwritten(const std::string& path, const char* var, const float* values, long n);

// Puts the folder that holds `path` on disk (its entries: a rename, an
// unlink). False when that fails. A file system that cannot sync a folder at
// all is no failure: each file's own sync before its rename stands, and it is
// said once on standard error.
bool syncfolder(const std::string& path);

// Writes or reads all n bytes, going on after an interrupted or short call.
// False when that fails (errno tells), or the file ends first.
bool writeall(int fd, const void* data, std::size_t n);
bool readall(int fd, void* data, std::size_t n);

// Puts the file on disk through an open descriptor, or by opening it. False when that fails.
bool syncfile(const std::string& path);

// The size of the file at the path, or -1 when there is none.
long long filebytes(const std::string& path);
