#pragma once
// The restart updater: from GSI's analysis back into the CMAQ restart file.
// Fields are float arrays nx by ny by nz, column fastest.

#include <string>

#include "journal.h"

// What sets one edition of the updater apart: where the analysis file is
// looked for and how the increment file is named.
struct UpdaterEdition {
    const char* name;      // program name, for --help, --version and reports on standard error
    const char* gsienv;    // variable naming where the analysis files lie
    const char* gsilabel;  // its echo label
    const char* datesep;   // between that value and the cycle date in the analysis path
    bool plaindiffjoin;    // "/incno2." after the increment directory whatever its last character
};

extern const UpdaterEdition TAMSEL;
extern const UpdaterEdition TAMSEL2;

// Runs one update; ends the process.
[[noreturn]] void runupdater(const UpdaterEdition& edition, int argc, char** argv);

// The increment file's path: the directory, "incno2." and the cycle date.
std::string diffpath(const UpdaterEdition& edition, const std::string& diffdir, const std::string& gsidate);

// Reads the analysed NO2 (first time record, all levels) and prints its summary.
void readanalysisno2(int ncidgsi, int nx, int ny, int nz, float* no2new);

// What forming the increment found out about the background.
struct Background {
    int sdate = 0, stime = 0;  // the restart's start, carried on to the increment file
    float resfactor = 1.0f;    // takes ppmV back to the restart file's own unit
    float maxabs = 0.0f;       // largest absolute increment
    bool changes = false;      // writing the analysis back would change a stored value
};

// Reads the restart file's NO2 and SDATE/STIME, brings the background to ppmV
// and forms the increment; no2diff may be no2old itself.
Background formincrement(int ncidres, int idno2, const No2Region& region, const float* no2new, float* no2old,
                         float* no2diff);

// Creates, fills and closes the increment file, and gives it its name once it
// is whole and on disk.
void writeincrement(const std::string& cmaqdiff, int nx, int ny, int nz, const float* no2diff, const float* no2new,
                    const float* alat, const float* alon, int sdate, int stime);

// The restart file as the updater holds it: locked, and open read-only
// until the write-back has its journal on disk; then open for writing.
struct RestartFile {
    std::string path;   // trimmed
    std::string cycle;  // the cycle date text, trimmed, for the journal
    int ncid = -1;
    int idno2 = -2;
    int lockfd = -1;  // holds the lock; puts the file on disk
};

// Saves the values about to be overwritten in the journal, writes the
// analysis into the restart file in its own unit, puts it on disk and reads
// it back to confirm the write, and adds the analysis to the restart's
// record with `increment`, the increment file; only then the journal goes. Any failure
// puts the saved values back before the run stops. scratch holds the region's
// values and is free to use: the increment file is already written.
void writeback(RestartFile& res, const No2Region& region, float resfactor, float* no2new, float* scratch,
               const std::string& increment);
