#pragma once
// The restart updater: from GSI's analysis back into the CMAQ restart file.
// Fields are float arrays nx by ny by nz, column fastest.

#include <string>

// What sets one edition of the updater apart: where the analysis file is
// looked for and how the increment file is named.
struct UpdaterEdition {
    const char* gsienv;    // variable naming where the analysis files lie
    const char* gsilabel;  // its echo label
    const char* datesep;   // between that value and the cycle date in the analysis path
    bool plaindiffjoin;    // "/incno2." after the increment directory whatever its last character
};

extern const UpdaterEdition TAMSEL;
extern const UpdaterEdition TAMSEL2;

// Runs one update; ends the process.
[[noreturn]] void runupdater(const UpdaterEdition& edition);

// The increment file's path: the directory, "incno2." and the cycle date.
std::string diffpath(const UpdaterEdition& edition, const std::string& diffdir, const std::string& gsidate);

// Reads the analysed NO2 (first time record, all levels) and prints its summary.
void readanalysisno2(int ncidgsi, int nx, int ny, int nz, float* no2new);

// Reads the restart file's NO2 and SDATE/STIME, brings the background to ppmV
// and forms the increment; no2diff may be no2old itself. Gives the largest
// absolute increment; returns the factor that takes ppmV back to the restart
// file's own unit.
float formincrement(int ncidres, int idno2, int nx, int ny, int nz, const float* no2new,
                    float* no2old, float* no2diff, int& sdate, int& stime, float& maxabs);

// Creates and fills the increment file, leaving it open; returns its handle.
int writeincrement(const std::string& cmaqdiff, int nx, int ny, int nz, const float* no2diff,
                   const float* no2new, const float* alat, const float* alon, int sdate, int stime);

// Writes the analysis into the restart file in its own unit, closes both
// files and reads the restart file back into no2newest to confirm the write.
// A read-back that differs is listed, then ends the run as a failure.
void writeback(const std::string& cmaqres, int ncidres, int idno2, int ncidinc, int nx, int ny, int nz,
               float resfactor, float* no2new, float* no2newest);
