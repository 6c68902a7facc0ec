#pragma once
// The first-guess converter: readers of the CMAQ files, the derived fields and
// the first-guess file writer. Fields are plain float arrays owned by the
// driver, column fastest, then row, then layer.

#include <string>

// Grid file (GRIDCRO2D): LAT, LON, HT, MSFX2 and the cell sizes XCELL, YCELL.
void readsurface(const std::string& path, int ncol, int nrow, float* alat, float* alon, float* sz, float* msfx2,
                 float& dx, float& dy);

// The met readers refuse a record no atmosphere has: a value that is not a
// finite number or is netCDF's fill value, and a pressure, density or
// temperature of zero or less, stop the run naming the file, variable, record
// and first such cell, on standard output and on standard error.

// A date and time as CMAQ's files give them: YYYYDDD and HHMMSS.
struct MetTime {
    int date = 0;
    int time = 0;
};

// The met record a run reads and the cycle's time it must be valid at.
struct MetRecordTime {
    int ioff = 0;  // counted from 1
    MetTime cycle;
};

// Both met readers also refuse a record that is not valid at the cycle, before
// any field is read: its TFLAG (where the file has it) and the time that SDATE,
// STIME and TSTEP give it must both be the cycle's; a file with a TSTEP of 0
// holds no hour and is refused too. A file that did not open is not checked:
// its fields read as zeros and are refused as such.

// Surface met file (METCRO2D): PRSFC of the record (counted from 1). A read
// that fails goes on with zeros, and so is refused.
void readsp(const std::string& path, int ncol, int nrow, float* psfc, const MetRecordTime& want);

// 3-D met file (METCRO3D): seven fields of the record (counted from 1). ZH
// may be missing: the run goes on without it, unchecked.
void readpressure(const std::string& path, int ncol, int nrow, int nlay, float* pdash, float* dens, float* densj,
                  float* zh, float* zf, float* temp, float* qv, const MetRecordTime& want);

// Restart file: NO2 of the first record and the TFLAG date and time of it.
void readcmaqno2(const std::string& path, int ncol, int nrow, int nlay, float* no2, int itflag[2]);

// Map-scale factor and grid spacing divided by it.
void gridfields(int ncol, int nrow, float dx, const float* msfx2, float* mapfacm, float* dxy_mc);

// Brings NO2 to ppmV, deciding the unit from the largest value.
void no2units(long n, float* no2);

// Pressure on full levels 1 to nlay from the layer-middle fields; level 0 of
// p already holds the surface pressure. Reports cells whose lowest full level
// lies above the surface pressure.
void fullpressure(int ncol, int nrow, int nlay, const float* psfc, const float* pdash, const float* dens,
                  const float* zh, const float* zf, float* p);

// Layer-mean pressure over the grid divided by the reference pressure.
void layersigma(int ncol, int nrow, int nlay, const float* pdash, float* sigma);

// Every field of one conversion, owned by the driver for the whole run: the
// readers fill them, the derivations work on them, the writer writes them.
struct ConverterFields {
    int ncol = 0, nrow = 0, nlay = 0;
    // ncol by nrow
    float* ALAT = nullptr;
    float* ALON = nullptr;
    float* SZ = nullptr;
    float* MSFX2 = nullptr;
    float* MAPFACM = nullptr;
    float* DXY_MC = nullptr;
    float* PSFC = nullptr;
    // ncol by nrow by nlay
    float* PDASH = nullptr;
    float* DENS = nullptr;
    float* DENSJ = nullptr;
    float* ZH = nullptr;
    float* ZF = nullptr;
    float* TEMP = nullptr;
    float* QV = nullptr;
    float* NO2 = nullptr;
    // ncol by nrow by full levels 0 to nlay
    float* P = nullptr;
};

// Names, creates and fills the first-guess file, puts it in place whole, then
// ends the run. itsave: year, month, day, hour, 0, 0. yymd: YYYYMMDD and two
// blanks. hrs: the hour as two digits.
[[noreturn]] void writefirstguess(const ConverterFields& f, const int itsave[6], const std::string& yymd,
                                  const std::string& hrs, const std::string& cpathout);
