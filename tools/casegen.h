#pragma once
// Writers of CMAQ-like netCDF files: the grid file, the surface and 3-D met
// files, the restart file, and files in the first-guess layout. They build the
// built-in sample case and every test fixture, the faulty variants included.

#include <set>
#include <string>
#include <vector>

namespace casegen {

struct CaseOptions {
    // Met day: record t of a met file is hour t of this day (from metstime on).
    int year = 2020, month = 7, day = 1;
    // STIME (HHMMSS) of the met files: record t is valid t hours after it.
    int metstime = 0;
    // Hours added to the met files' TFLAG alone, for a TFLAG that disagrees
    // with SDATE and STIME (with STIME's hour, never below 0).
    int tflaghours = 0;
    // Extents written into the file (set one of them wrong for a faulty variant).
    int ncol = 187, nrow = 187, nlay = 44;
    // Records along TSTEP in the met files.
    int nrec = 24;
    // Records (counted from 0) of the met files whose fields carry data; empty
    // means all. Unwritten records are left as sparse holes and read back as
    // zeros. The grid and restart files are always written in full.
    std::set<int> hours;
    // Names of variables or global attributes to leave out (e.g. "ZH", "XCELL").
    std::set<std::string> omit;
    double xcell = 12000.0, ycell = 12000.0;

    // Restart file.
    double no2factor = 1.0;         // NO2 stored as ppmV times this (1000: ppbV, 1e-6: mixing ratio)
    std::string no2units = "ppmV";  // the NO2 units attribute, as a label only
    int resdate = -1;               // TFLAG date (YYYYDDD) and SDATE; -1: the day after the met day
    int restime = 0;                // TFLAG time (HHMMSS) and STIME
    int resrec = 1;                 // records in the restart file
    // Ensemble member (1, 2, ...) whose restart NO2 carries that member's
    // perturbation (see memberfactor); 0: no member, NO2 unperturbed.
    int member = 0;
};

// The factor member m's restart NO2 carries at column c, row r, layer l of an
// ncol by nrow grid: 1 plus a smooth wave of at most 4 per cent whose
// wavelengths, direction and phase are the member's own, fading with height.
// 1 for member 0.
double memberfactor(int member, int c, int r, int l, int ncol, int nrow);

// Value written for variable `var` at column c, row r, layer l, record t
// (all counted from 0), before it is stored as a 32-bit float. For NO2 this
// is the value in ppmV, before no2factor. Grid variables ignore l and t.
double value(const std::string& var, int c, int r, int l, int t, const CaseOptions& opt);

// The vertical levels (VGLVLS) of an nlay-layer file: nlay+1 values from 1 down
// to 0. 44 layers give the reference grid's levels; other counts follow them,
// stretched. (The 2-D files carry 1, 0.993 instead.)
std::vector<float> vglvls(int nlay);

// SDATE of the grid and met files (the met day) and of the restart file, YYYYDDD.
int metsdate(const CaseOptions& opt);
int restartsdate(const CaseOptions& opt);

// Each writer returns 0 on success or the failing netCDF status.
int writegrid(const std::string& path, const CaseOptions& opt);     // GRIDCRO2D
int writemet2d(const std::string& path, const CaseOptions& opt);    // METCRO2D
int writemet3d(const std::string& path, const CaseOptions& opt);    // METCRO3D
int writerestart(const std::string& path, const CaseOptions& opt);  // restart (CGRID-like)

// The date of the met day as METFILEDATE carries it, YYMMDD ("200701").
std::string metfiledate(const CaseOptions& opt);

// A whole case under root:
//   root/met/YYYY/MM/DD/METCRO2D_20<YYMMDD>.nc4, .../METCRO3D_20<YYMMDD>.nc4
//   root/grid/YYYY/MM/DD/GRIDCRO2D_20<YYMMDD>.nc4
//   root/restart/CGRID.nc
// With flat set, the met and grid files lie directly in root/met and root/grid.
// With members > 0, one restart per member in place of root/restart/CGRID.nc:
// root/restart/m<M>/CGRID.nc for M = 1 ... members, each with its perturbation.
// Fails with NC_EIO when a directory cannot be made.
int writecase(const std::string& root, const CaseOptions& opt, bool flat, int members = 0);

// The restart of member m under root (m > 0), as writecase writes it.
std::string memberrestart(const std::string& root, int member);

// The four paths writecase writes to.
struct CasePaths {
    std::string grid, met2d, met3d, restart;
};
CasePaths casepaths(const std::string& root, const CaseOptions& opt, bool flat);

// A file in the first-guess layout (as the analysis file sigf00 has it), for an
// nx by ny by nz grid, with NO2 in ppmV and XLAT/XLONG given column fastest.
// The other variables of the layout are written with plausible values.
// Names in `omit` (dimensions or variables) are left out, and so is every
// variable that would use a left-out dimension. A null no2, lat or lon is
// replaced by value() of the grid (NO2 at record 0). The companions (SZ, PSFC,
// ZNU, DXY_MC, PSOL, PDASH, TA, QV) are the synthetic met at 12 UTC of the
// default met day, which TIME also carries; "time" and the last
// south-north_stag row of DXY_MC keep their fill values.
int writeanalysis(const std::string& path, int nx, int ny, int nz, const float* no2, const float* lat, const float* lon,
                  const std::set<std::string>& omit = {});

}  // namespace casegen
