#pragma once
// Reading a sanitizer report: what went wrong, and whether it lies in our
// code or inside netCDF-C (or the HDF5 library beneath it); the files a run
// left that no run may leave; and which outcomes fail the fixed sample.

#include <string>
#include <vector>

namespace fuzz {

enum class Where {
    none,    // no report
    ours,    // our code faulted, or netCDF wrote past memory we own
    netcdf,  // inside netCDF-C or HDF5, below any frame of ours
    other,   // a report that names neither
};

struct Report {
    Where where = Where::none;
    std::string kind;       // "heap-buffer-overflow", "SEGV", "FPE", "runtime error: ...", ...
    std::string frame;      // the frame that decided where, as the report gives it
    std::string signature;  // kind and function of that frame, for grouping
};

// Classifies the standard error of a run. `ours` lists marks of our code that
// frames carry: the source folder (frames with file names) and the paths of
// our programs (frames given as module and offset).
Report classify(const std::string& stderrtext, const std::vector<std::string>& ours);

const char* wherename(Where w);

// The files in the folders a run of the program ("converter" or "updater") on
// the case under dir writes to, other than its inputs and what a finished run
// may leave there: the converter's first guess; the updater's increment file
// and the files kept beside the restart (besiderestart). Paths relative to
// dir, sorted.
std::vector<std::string> strayfiles(const std::string& program, const std::string& dir);

// Whether a run of the fixed sample fails it: a sanitizer report or crash in
// our code or naming neither ("ours", "other"), a hang, a failed run that
// changed the restart, or stray files. Reports inside netCDF pass.
bool failssample(const std::string& outcome, bool changed, bool stray);

}  // namespace fuzz
