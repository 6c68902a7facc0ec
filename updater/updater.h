#pragma once
// The restart updater: from GSI's analysis back into the CMAQ restart file.
// Fields are float arrays nx by ny by nz, column fastest.

#include <string>

#include "fieldscan.h"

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

// Reads the analysed NO2 (first time record, all levels), prints its range
// and gives its summary.
AnalysisScan readanalysisno2(int ncidgsi, int nx, int ny, int nz, float* no2new);

// What forming the increment found out about the background.
struct Background {
    int sdate = 0, stime = 0;            // the restart's start, carried on to the increment file
    float scale = 1.0f;                  // brings the restart's NO2 to ppmV
    float resfactor = 1.0f;              // takes ppmV back to the restart file's own unit
    float maxabs = 0.0f;                 // largest absolute increment
    bool changes = false;                // writing the analysis back would change a stored value
    bool nanincrement = false;           // the increment is not a number somewhere
    float incmax = 0.0f, incmin = 0.0f;  // range of the increment, as echoed
    float newmax = 0.0f, newmin = 0.0f;  // range of the analysis, as echoed
};

// The increment in ppmV of n cells: the analysis less the background brought
// to ppmV. The one place it is formed, so that its summary and the increment
// file hold the same values to the bit.
void increment(const float* no2new, const float* no2old, float scale, long n, float* no2diff);

// Reads the restart file's NO2 (kept as stored: the journal saves it) and
// SDATE/STIME, tells the background's unit and summarises the increment.
Background formincrement(int ncidres, int idno2, const No2Region& region, const float* no2new,
                         const AnalysisScan& analysis, float* no2old);

// Creates, fills and closes the increment file, and gives it its name once it
// is whole and on disk; the increment is formed a layer at a time from the
// analysis and the background as stored, times bg.scale; the ranges it
// echoes are those bg holds.
void writeincrement(const std::string& cmaqdiff, const No2Region& region, const float* no2new, const float* no2old,
                    const Background& bg, const float* alat, const float* alon);

// The restart file as the updater holds it: locked, and open read-only
// until the write-back has its journal on disk; then open for writing.
struct RestartFile {
    std::string path;   // trimmed
    std::string cycle;  // the cycle date text, trimmed, for the journal
    int ncid = -1;
    int idno2 = -2;
    int lockfd = -1;  // holds the lock; puts the file on disk
};

// Saves `stored`, the region's values as the restart file stores them (read
// under the lock through the read-only open), in the journal, writes the
// analysis into the restart file in its own unit, puts it on disk and reads
// it back to confirm the write, and adds the analysis to the restart's
// record with `increment`, the increment file; only then the journal goes. Any failure
// puts the saved values back before the run stops. Once the journal is on
// disk, `stored` is scratch.
void writeback(RestartFile& res, const No2Region& region, float resfactor, float* no2new, float* stored,
               const std::string& increment);
