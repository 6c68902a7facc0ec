#include <netcdf.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdflayout.h"
#include "cmaqfile.h"
#include "fatal.h"
#include "floattext.h"
#include "safefile.h"
#include "textfield.h"
#include "updater.h"

namespace {

void putunits(int ncid, int varid, const char* units)
{
    const char coords[] = "XLONG XLAT";
    nc_put_att_text(ncid, varid, "coordinates", std::strlen(coords), coords);
    nc_put_att_text(ncid, varid, "units", std::strlen(units), units);
}

}  // namespace

void writeincrement(const std::string& cmaqdiff, const No2Region& region, const float* no2new, const float* no2old,
                    const Background& bg, const float* alat, const float* alon)
{
    const int nx = region.nx, ny = region.ny, nz = region.nz;
    const long plane = long(nx) * ny;
    const long n = plane * nz;
    const std::string path = trimmed(cmaqdiff);
    std::printf("cmaqdiff %s\n", path.c_str());

    // Written under a partial name and renamed once whole and on disk: an
    // earlier increment file stays as it was until then. A file that cannot
    // be made is said with its cause, and leaves a handle netCDF rejects, so
    // the tested steps below fail and nothing is written elsewhere.
    static SafeFile inc;
    int ncid = -1;
    std::size_t hint = NCBUFFERHINT;
    const std::string unmade = safebegin(path, inc);
    if (!unmade.empty())
        std::printf("cannot create %s: %s\n", path.c_str(), unmade.c_str());
    else if (nc__create(inc.partial.c_str(), NC_CLOBBER, 0, &hint, &ncid) != NC_NOERR)
        ncid = -1;
    // Every variable is written whole: prefilling would only write the file twice.
    int oldfill;
    nc_set_fill(ncid, NC_NOFILL, &oldfill);

    int sn = -1, we = -1, lev = -1, time = -1;
    nc_def_dim(ncid, "south-north", ny, &sn);
    nc_def_dim(ncid, "west-east", nx, &we);
    nc_def_dim(ncid, "lev", nz, &lev);
    nc_def_dim(ncid, "time", 1, &time);
    const int DIM3D[4] = {time, lev, sn, we};
    const int DIM2D[2] = {sn, we};

    int incid = NOVARID, no2id = NOVARID, xlatid = NOVARID, xlonid = NOVARID;
    nc_def_var(ncid, "INCNO2", NC_FLOAT, 4, DIM3D, &incid);
    putunits(ncid, incid, "ppmV");
    nc_def_var(ncid, "NO2", NC_FLOAT, 4, DIM3D, &no2id);
    putunits(ncid, no2id, "ppmV");
    nc_def_var(ncid, "XLAT", NC_FLOAT, 2, DIM2D, &xlatid);
    if (nc_def_var(ncid, "XLONG", NC_FLOAT, 2, DIM2D, &xlonid) != NC_NOERR) {
        std::printf("cant def xlon\n");
        std::printf("cant get alon\n");
    }
    putunits(ncid, xlatid, "degree_north");
    putunits(ncid, xlonid, "degree_east");
    nc_put_att_int(ncid, NC_GLOBAL, "SDATE", NC_INT, 1, &bg.sdate);
    nc_put_att_int(ncid, NC_GLOBAL, "STIME", NC_INT, 1, &bg.stime);
    nc_enddef(ncid);

    int status = nc_put_var_float(ncid, xlatid, alat);
    if (status != NC_NOERR) ncfatal("cant put alat ", status);
    status = nc_put_var_float(ncid, xlonid, alon);
    if (status != NC_NOERR) ncfatal("cant put alon ", status);
    // The increment a layer at a time, as its summary was formed: the field
    // itself is never held, and the ranges echoed are the summary's.
    float* no2diff = newfield(plane, PLAINPAGES);
    for (int k = 0; k < nz; ++k) {
        increment(no2new + k * plane, no2old + k * plane, bg.scale, plane, no2diff);
        const std::size_t start[4] = {0, std::size_t(k), 0, 0};
        const std::size_t count[4] = {1, 1, std::size_t(ny), std::size_t(nx)};
        status = nc_put_vara_float(ncid, incid, start, count, no2diff);
        if (status != NC_NOERR) ncfatal("cant put no2diff ", status);
    }
    std::free(no2diff);
    std::printf("no2diff %s %s\n", floattext(bg.incmax).c_str(), floattext(bg.incmin).c_str());
    std::fflush(stdout);
    status = nc_put_var_float(ncid, no2id, no2new);
    if (status != NC_NOERR) ncfatal("cant put no2new ", status);
    std::printf("no2new %s %s\n", floattext(bg.newmax).c_str(), floattext(bg.newmin).c_str());
    std::fflush(stdout);

    // Synced, closed and read back before it takes its name.
    const NetcdfCommit done = commitnetcdf(ncid, inc, "NO2", no2new, n);
    if (done.failedcall != nullptr) ncfatal("cant close cmaqdiff", done.status);
    if (!done.why.empty()) fatalmsg("cant close cmaqdiff\n" + done.why);
}
