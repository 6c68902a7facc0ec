#include <netcdf.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "cmaqfile.h"
#include "fatal.h"
#include "floattext.h"
#include "textfield.h"
#include "updater.h"

void readanalysisno2(int ncidgsi, int nx, int ny, int nz, float* no2new)
{
    const long n = long(nx) * ny * nz;
    int varid = NOVARID;
    nc_inq_varid(ncidgsi, "NO2", &varid);
    const std::size_t start[4] = {0, 0, 0, 0};
    const std::size_t count[4] = {1, std::size_t(nz), std::size_t(ny), std::size_t(nx)};
    const int status = getslab(ncidgsi, varid, 4, start, count, no2new);
    echorange("find no2new ", no2new, n);
    if (status != NC_NOERR) {
        std::printf("cant get no2new\n");
        fatalstop();
    }
}

float formincrement(int ncidres, int idno2, int nx, int ny, int nz, const float* no2new,
                    float* no2old, float* no2diff, int& sdate, int& stime, float& maxabs)
{
    const long n = long(nx) * ny * nz;
    // The lowest nz layers of the first time step, in the restart file's first rows and columns.
    const std::size_t start[4] = {0, 0, 0, 0};
    const std::size_t count[4] = {1, std::size_t(nz), std::size_t(ny), std::size_t(nx)};
    const int status = getslab(ncidres, idno2, 4, start, count, no2old);
    if (status != NC_NOERR) ncfatal("cant get no2old", status);
    const float m = maxof(no2old, n);

    // Only carried on to the increment file; a missing one leaves 0.
    globalint(ncidres, "SDATE", sdate);
    globalint(ncidres, "STIME", stime);

    // The unit is told by the largest value alone.
    float scale = 1.0f, resfactor = 1.0f;
    if (m > 4.0f) {
        scale = 0.001f;
        resfactor = 1000.0f;
        std::printf("update ppbV input\n");
    } else if (m < 1.0e-6f) {
        scale = 1.0e6f;
        resfactor = 1.0e-6f;
        std::printf("update ppV input\n");
    }

    // One pass: the background brought to ppmV, the increment in its place, and their summaries.
    float dmax = -FLT_MAX, dmin = FLT_MAX, newmax = -FLT_MAX, amax = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float d = no2new[i] - no2old[i] * scale;
        no2diff[i] = d;
        if (d > dmax) dmax = d;
        if (d < dmin) dmin = d;
        if (no2new[i] > newmax) newmax = no2new[i];
        if (std::abs(d) > amax) amax = std::abs(d);
    }
    // A field without a single number is summarised as not-a-number, as the
    // other summaries do; only then are the start values left standing.
    if (dmax == -FLT_MAX && dmin == FLT_MAX && n > 0) dmax = dmin = NAN;
    if (newmax == -FLT_MAX) newmax = maxof(no2new, n);
    std::printf("no2diff %s %s no2new %s\n", floattext(dmax).c_str(), floattext(dmin).c_str(),
                floattext(newmax).c_str());
    maxabs = amax;
    return resfactor;
}

void writeback(const std::string& cmaqres, int ncidres, int idno2, int ncidinc, int nx, int ny, int nz,
               float resfactor, float* no2new, float* no2newest)
{
    const long n = long(nx) * ny * nz;
    // The restart file keeps its own unit; the increment file already has ppmV.
    if (resfactor != 1.0f)
        for (long i = 0; i < n; ++i) no2new[i] *= resfactor;

    const std::size_t start[4] = {0, 0, 0, 0};
    const std::size_t count[4] = {1, std::size_t(nz), std::size_t(ny), std::size_t(nx)};
    int status = nc_put_vara_float(ncidres, idno2, start, count, no2new);
    if (status != NC_NOERR) ncfatal("cant put no2new ", status);
    status = nc_close(ncidres);
    if (status != NC_NOERR) ncfatal("cant close cmaqres", status);
    status = nc_close(ncidinc);
    if (status != NC_NOERR) ncfatal("cant close cmaqdiff", status);

    // Read the restart file back to confirm what it now holds.
    int ncid = -1;
    status = nc_open(trimmed(cmaqres).c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) ncfatal("error open restart file", status);
    int varid = NOVARID;
    status = nc_inq_varid(ncid, "NO2", &varid);
    if (status != NC_NOERR) ncfatal("error get id restart file", status);
    status = getslab(ncid, varid, 4, start, count, no2newest);
    if (status != NC_NOERR) ncfatal("cant get idno2 newest", status);

    // The read-back difference is formed where it is needed instead of being kept.
    float d = 0.0f;
    for (long i = 0; i < n; ++i) d = std::max(d, std::abs(no2newest[i] - no2new[i]));
    if (d > 1.0e-20f) {
        std::printf("error reading no2newest %s\n", floattext(d).c_str());
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const long c = (long(k) * ny + j) * nx + i;
                    if (no2newest[c] - no2new[c] > 1.0e-10f)
                        std::printf("%d %d %d %s %s\n", i + 1, j + 1, k + 1, floattext(no2newest[c]).c_str(),
                                    floattext(no2new[c]).c_str());
                }
    }
    nc_close(ncid);
    // A restart file that does not hold what was written is a failed run.
    if (d > 1.0e-20f) fatalstop();
}
