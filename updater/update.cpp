#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cdflayout.h"
#include "cmaqfile.h"
#include "fatal.h"
#include "floattext.h"
#include "textfield.h"
#include "updater.h"

AnalysisScan readanalysisno2(int ncidgsi, int nx, int ny, int nz, float* no2new)
{
    const long n = long(nx) * ny * nz;
    int varid = NOVARID;
    nc_inq_varid(ncidgsi, "NO2", &varid);
    const int status = readregion(ncidgsi, varid, No2Region{nx, ny, nz}, no2new);
    const AnalysisScan scan = scananalysis(no2new, std::size_t(n), NC_FILL_FLOAT);
    std::printf("find no2new %s %s\n", floattext(scan.max).c_str(), floattext(scan.min).c_str());
    if (status != NC_NOERR) {
        std::printf("cant get no2new\n");
        fatalstop();
    }
    return scan;
}

void increment(const float* no2new, const float* no2old, float scale, long n, float* no2diff)
{
    for (long i = 0; i < n; ++i) no2diff[i] = no2new[i] - no2old[i] * scale;
}

Background formincrement(int ncidres, int idno2, const No2Region& region, const float* no2new,
                         const AnalysisScan& analysis, float* no2old)
{
    const long plane = long(region.nx) * region.ny;
    const long n = plane * region.nz;
    Background bg;
    const int status = readregion(ncidres, idno2, region, no2old);
    if (status != NC_NOERR) ncfatal("cant get no2old", status);
    const float m = maxof(no2old, n);

    // Only carried on to the increment file; a missing one leaves 0.
    globalint(ncidres, "SDATE", bg.sdate);
    globalint(ncidres, "STIME", bg.stime);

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

    // A layer at a time: the increment, their summaries, and whether the
    // analysis in the restart's unit differs from what the restart stores.
    float* d = newfield(plane, PLAINPAGES);
    IncrementScan inc = startincrement();
    for (long at = 0; at < n; at += plane) {
        increment(no2new + at, no2old + at, scale, plane, d);
        scanincrement(no2new + at, no2old + at, d, std::size_t(plane), resfactor, inc);
    }
    std::free(d);
    endincrement(inc, std::size_t(n));
    // The analysis was summarised as it was read.
    std::printf("no2diff %s %s no2new %s\n", floattext(inc.max).c_str(), floattext(inc.min).c_str(),
                floattext(analysis.max).c_str());
    bg.scale = scale;
    bg.resfactor = resfactor;
    bg.maxabs = inc.maxabs;
    bg.changes = inc.changes;
    bg.nanincrement = inc.nan;
    bg.incmax = inc.max;
    bg.incmin = inc.min;
    bg.newmax = analysis.max;
    bg.newmin = analysis.min;
    return bg;
}

namespace {

// Puts the journal's values back into the restart file after a failed write
// and ends the run; when even that fails, the journal stays for the next run.
[[noreturn]] void undo(RestartFile& res, float* buffer, long n)
{
    if (res.ncid >= 0) nc_close(res.ncid);
    res.ncid = -1;
    if (!restorejournal(res.path, res.lockfd, UNDO, buffer, n, "restart file put back from the journal"))
        fatalmsg("restart file could not be put back; the journal stays for the next run " + journalpath(res.path));
    fatalstop();
}

// The journal and the record outlive the run's folder: a relative path is made absolute.
std::string absolutepath(const std::string& path)
{
    char cwd[4096];
    if (path.empty() || path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

void writeback(RestartFile& res, const No2Region& region, float resfactor, float* no2new, float* stored,
               const std::string& increment)
{
    const int nx = region.nx, ny = region.ny, nz = region.nz;
    const long n = long(nx) * ny * nz;
    float* scratch = stored;

    // The restart file keeps its own unit; the increment file already has ppmV.
    const unsigned long analysiscrc = regioncrc(no2new, n);
    if (resfactor != 1.0f)
        for (long i = 0; i < n; ++i) no2new[i] *= resfactor;
    JournalWrite written;
    written.increment = absolutepath(increment);
    written.resfactor = resfactor;
    written.values = no2new;
    const std::string why = savejournal(res.path, journalowner(res.lockfd, res.cycle), region, scratch, written);
    if (!why.empty()) fatalmsg("cant save journal " + journalpath(res.path) + "\n" + why);

    // Only now, the journal on disk, is the restart opened for writing: a
    // netCDF-4 restart is marked open for writing on disk by the open itself.
    nc_close(res.ncid);
    res.ncid = -1;
    std::size_t hint = NCBUFFERHINT;
    int status = nc__open(res.path.c_str(), NC_WRITE, &hint, &res.ncid);
    if (status == NC_NOERR) status = nc_inq_varid(res.ncid, "NO2", &res.idno2);
    if (status != NC_NOERR) {
        ncreport("error open restart file", status);
        undo(res, scratch, n);
    }

    status = writeregion(res.ncid, res.idno2, region, no2new);
    if (status != NC_NOERR) {
        ncreport("cant put no2new ", status);
        undo(res, scratch, n);
    }
    // netCDF may drop a failure of the last buffer it writes on close: a sync reports it.
    status = nc_sync(res.ncid);
    if (status == NC_NOERR) status = nc_close(res.ncid);
    res.ncid = -1;
    if (status != NC_NOERR) {
        ncreport("cant close cmaqres", status);
        undo(res, scratch, n);
    }
    // Written in place, the restart keeps its size and blocks: its data on
    // disk is all that counts, not its times.
    if (fdatasync(res.lockfd) != 0) {
        std::printf("cant close cmaqres\n%s\n", std::strerror(errno));
        undo(res, scratch, n);
    }

    // Read the restart file back to confirm what it now holds.
    int ncid = -1;
    status = nc_open(res.path.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) {
        ncreport("error open restart file", status);
        undo(res, scratch, n);
    }
    int varid = NOVARID;
    status = nc_inq_varid(ncid, "NO2", &varid);
    if (status != NC_NOERR) {
        ncreport("error get id restart file", status);
        nc_close(ncid);
        undo(res, scratch, n);
    }
    float* no2newest = scratch;
    status = readregion(ncid, varid, region, no2newest);
    nc_close(ncid);
    if (status != NC_NOERR) {
        ncreport("cant get idno2 newest", status);
        undo(res, scratch, n);
    }

    // The read-back difference is formed where it is needed instead of being kept.
    const float d = maxdifference(no2newest, no2new, std::size_t(n));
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
        undo(res, scratch, n);
    }

    // The restart holds exactly what was written: its record says so. Undone
    // with the restart should anything after it fail.
    const unsigned long restartcrc = resfactor != 1.0f ? regioncrc(no2new, n) : analysiscrc;
    RecordEntry entry;
    entry.cycle = res.cycle;
    entry.utc = std::time(nullptr);
    entry.region = region;
    entry.analysiscrc = analysiscrc;
    entry.restartcrc = restartcrc;
    entry.increment = written.increment;
    const std::string unrecorded = appendrecord(res.path, recordline(entry));
    if (!unrecorded.empty()) {
        std::printf("cannot add to the record %s\n", unrecorded.c_str());
        undo(res, scratch, n);
    }

    // The analysis is in the restart file and on disk: the undo record goes.
    // A journal that stays would undo this update at the next run, whichever
    // cycle that is: the update is undone now instead and the run fails.
    if (!dropjournal(res.path)) {
        std::printf("cannot remove journal %s: %s\n", journalpath(res.path).c_str(), std::strerror(errno));
        undo(res, scratch, n);
    }
}
