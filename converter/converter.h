#pragma once
// The first-guess converter: readers of the CMAQ files, the derived fields and
// the first-guess file writer. Fields are plain float arrays owned by the
// driver, column fastest, then row, then layer.

#include <string>

// Grid file (GRIDCRO2D): LAT, LON, HT, MSFX2 and the cell sizes XCELL, YCELL.
void readsurface(const std::string& path, int ncol, int nrow, float* alat, float* alon, float* sz,
                 float* msfx2, float& dx, float& dy);

// Surface met file (METCRO2D): PRSFC of record ioff (counted from 1).
void readsp(const std::string& path, int ncol, int nrow, float* psfc, int ioff);

// 3-D met file (METCRO3D): seven fields of record ioff (counted from 1).
void readpressure(const std::string& path, int ncol, int nrow, int nlay, float* pdash, float* dens,
                  float* densj, float* zh, float* zf, float* temp, float* qv, int ioff);

// Restart file: NO2 of the first record and the TFLAG date and time of it.
void readcmaqno2(const std::string& path, int ncol, int nrow, int nlay, float* no2, int itflag[2]);

// Map-scale factor and grid spacing divided by it.
void gridfields(int ncol, int nrow, float dx, const float* msfx2, float* mapfacm, float* dxy_mc);

// Brings NO2 to ppmV, deciding the unit from the largest value.
void no2units(long n, float* no2);

// Pressure on full levels 1 to nlay from the layer-middle fields; level 0 of
// p already holds the surface pressure. Reports cells whose lowest full level
// lies above the surface pressure.
void fullpressure(int ncol, int nrow, int nlay, const float* psfc, const float* pdash,
                  const float* dens, const float* zh, const float* zf, float* p);

// Layer-mean pressure over the grid divided by the reference pressure.
void layersigma(int ncol, int nrow, int nlay, const float* pdash, float* sigma);

// Names, creates and fills the first-guess file, then ends the run.
// itsave: year, month, day, hour, 0, 0. yymd: YYYYMMDD and two blanks.
// hrs: the hour as two digits. p holds full levels 0 to nlay.
[[noreturn]] void writefirstguess(int ncol, int nrow, int nlay, const int itsave[6],
                                  const std::string& yymd, const std::string& hrs,
                                  const std::string& cpathout, const float* alat,
                                  const float* alon, const float* sz, const float* dxy_mc,
                                  const float* psfc, const float* p, const float* pdash,
                                  const float* temp, const float* qv, const float* no2);
