#include <netcdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildinfo.h"
#include "cdflayout.h"
#include "cmaqfile.h"
#include "fatal.h"
#include "textfield.h"
#include "updater.h"

const UpdaterEdition TAMSEL = {"tamsel", "GSIDIR", "gsidir", "", false};
const UpdaterEdition TAMSEL2 = {"tamsel2", "GSIOUT", "gsiout", "/", true};

std::string diffpath(const UpdaterEdition& edition, const std::string& diffdir, const std::string& gsidate)
{
    const std::string dir = trimmed(diffdir);
    const bool slash = !edition.plaindiffjoin && !dir.empty() && dir.back() == '/';
    return dir + (slash ? "incno2." : "/incno2.") + trimmed(gsidate);
}

namespace {

int length(int ncid, int dimid, const char* msg)
{
    std::size_t len = 0;
    const int status = nc_inq_dimlen(ncid, dimid, &len);
    if (status != NC_NOERR) ncfatal(msg, status);
    // No grid of ours is that long; -1 makes the size check below refuse it.
    return len > std::size_t(INT_MAX) ? -1 : static_cast<int>(len);
}

// A horizontal field of the analysis: the first time record, or the whole
// variable where it has only the two horizontal dimensions.
int readhorizontal(int ncid, int varid, int nx, int ny, float* dest)
{
    int ndims = 0;
    nc_inq_varndims(ncid, varid, &ndims);
    const std::size_t start[3] = {0, 0, 0};
    const std::size_t count3[3] = {1, std::size_t(ny), std::size_t(nx)};
    const std::size_t count2[2] = {std::size_t(ny), std::size_t(nx)};
    if (ndims == 2) return getslab(ncid, varid, 2, start, count2, dest);
    return getslab(ncid, varid, 3, start, count3, dest);
}

// A restart with more than one name is one file for several runs: an update
// in place through one name would change every other, and one member's
// journal could undo another's finished update.
void refuselinked(const RestartFile& res)
{
    struct stat st;
    if (res.lockfd < 0 || fstat(res.lockfd, &st) != 0 || st.st_nlink <= 1) return;
    fatalmsg("restart file " + res.path + " has " + std::to_string(st.st_nlink) +
             " hard links: an update in place would change every name; give each run a copy of its own "
             "(cp, not cp -l or ln)");
}

// An analysis cell that is not a number would poison the model's state and
// every forecast made from it: nothing is written then, not even the
// increment file. netCDF's fill value is a cell never written (what a GSI
// killed while writing leaves), not an analysed concentration.
void refusenotanumber(const std::string& analysis, const No2Region& r, const AnalysisScan& scan)
{
    if (scan.bad == 0) return;
    fatalmsg("analysis " + analysis + " holds " + std::to_string(scan.bad) +
             " NO2 values that are not a finite number or are netCDF's fill value, the first at " +
             cellname(r, scan.firstbad) + ": nothing written");
}

// The update writes floats in place and its undo puts floats back: a NO2 of
// another type would pass both through netCDF's conversions, and the bytes
// put back would not be the bytes saved.
void refusenotfloat(const std::string& restart, int ncid, int varid)
{
    nc_type type = NC_NAT;
    int status = nc_inq_vartype(ncid, varid, &type);
    if (status != NC_NOERR) ncfatal("error inq type of NO2 in restart file " + restart, status);
    if (type == NC_FLOAT) return;
    char name[NC_MAX_NAME + 1] = "";
    if (nc_inq_type(ncid, type, name, nullptr) != NC_NOERR) std::snprintf(name, sizeof name, "%d", int(type));
    fatalmsg("restart file " + restart + " holds NO2 as a variable of type " + name + ", not float: nothing written");
}

std::string usage(const UpdaterEdition& edition, const char* name)
{
    const std::string analysis = std::string("<") + edition.gsienv + ">" + edition.datesep + "<GSIDATE>/sigf00";
    return std::string("usage: ") + name + "\n       " + name + " --help | --version\n\n" + "Reads GSI's analysis " +
           analysis +
           ", writes the increment file\n"
           "CMAQGSIDIFFDIR/incno2.<GSIDATE>, then writes the analysed NO2 into the CMAQ restart file in place,\n"
           "in the restart's own unit, under an undo journal (<restart>.no2undo), and adds a line to the\n"
           "restart's record of analyses (<restart>.analyses). Nothing is written when the restart already\n"
           "holds the analysis.\n\n"
           "Environment:\n"
           "  CMAQRESTART     the restart file to update (one name: no hard links)\n"
           "  GSIDATE         the cycle, YYYYMMDDHH\n"
           "  CMAQGSIDIFFDIR  folder of the increment file\n" +
           "  " + edition.gsienv + std::string(16 - std::strlen(edition.gsienv), ' ') +
           (edition.datesep[0] == '\0' ? "prefix of the analysis path, usually ending in /\n"
                                       : "folder holding <GSIDATE>/sigf00\n") +
           "  CMAQGSI_STRICT  1: a stop after a failure ends with exit status 1\n"
           "  CMAQGSI_NOLOCK  1: run on a file system without file locks\n\n"
           "Exit status: 0 the restart is updated or there is nothing to write, and by default every stop\n"
           "after a failure (the output lines tell it); 1 every stop after a failure with CMAQGSI_STRICT=1;\n"
           "2 an unknown option or any argument.\n\n"
           "Example:\n"
           "  CMAQRESTART=/data/CGRID.nc GSIDATE=2020070112 CMAQGSIDIFFDIR=/data/diff \\\n"
           "  " +
           edition.gsienv + "=/data/gsi" + (edition.datesep[0] == '\0' ? "/" : "") + " " + name + "\n";
}

}  // namespace

void runupdater(const UpdaterEdition& edition, int argc, char** argv)
{
    startrun();
    answeroptions(argc, argv, edition.name, usage(edition, edition.name), 0);
    const std::string CMAQRES = pathfield("CMAQRESTART", envvalue("CMAQRESTART"));
    std::printf("cmaqres %s\n", trimmed(CMAQRES).c_str());
    const std::string GSIDATE = field(envvalue("GSIDATE"), 10);
    std::printf("gsidate %s\n", trimmed(GSIDATE).c_str());
    std::fflush(stdout);
    if (isblank(GSIDATE) || isblank(CMAQRES))
        fatalcause(std::string(isblank(CMAQRES) ? "CMAQRESTART" : "GSIDATE") + " is not set");

    const std::string CMAQDIFFDIR = pathfield("CMAQGSIDIFFDIR", envvalue("CMAQGSIDIFFDIR"));
    std::printf("cmaqdiffdir %s\n", trimmed(CMAQDIFFDIR).c_str());
    if (isblank(CMAQDIFFDIR)) fatalcause("CMAQGSIDIFFDIR is not set");

    if (!fileexists(trimmed(CMAQRES))) fatalmsg("restart file missing");
    // One updater per restart file at a time, and none on a restart that a
    // killed run left half written: its journal puts it back first.
    RestartFile res;
    res.path = trimmed(CMAQRES);
    res.cycle = trimmed(GSIDATE);
    inputcheck(res.path);
    res.lockfd = lockrestart(res.path, false);
    refuselinked(res);
    recoverjournal(res.path, res.lockfd);
    const std::string CMAQDIFF = pathfield("increment file path", diffpath(edition, CMAQDIFFDIR, GSIDATE));

    const std::string GSIDIR = pathfield(edition.gsienv, envvalue(edition.gsienv));
    std::printf("%s %s\n", edition.gsilabel, trimmed(GSIDIR).c_str());
    if (isblank(GSIDIR)) fatalcause(std::string(edition.gsienv) + " is not set");

    const std::string analysis = trimmed(GSIDIR) + edition.datesep + trimmed(GSIDATE) + "/sigf00";
    std::printf("open cmaq sigf00 for update\n%s\n", analysis.c_str());
    std::fflush(stdout);
    int ncidgsi = -1;
    int status = openinput(analysis, ncidgsi);
    if (status != NC_NOERR) ncfatal("error oopen sigf00", status);

    std::printf("open ncidres %s\n", trimmed(CMAQRES).c_str());
    std::fflush(stdout);
    // Everything the update reads from the restart is read through a
    // read-only open: a damaged restart fails (or crashes the library) there,
    // while its bytes are still as they were; a netCDF-4 restart changes on
    // disk as soon as it is opened for writing. The lock's descriptor is open
    // for writing only because an exclusive lock asks for it. A restart that
    // cannot be opened for writing at all is told by the write open, as before.
    int ncidres = -1;
    std::size_t hint = NCBUFFERHINT;
    status = nc__open(res.path.c_str(), res.lockfd < 0 ? NC_WRITE : NC_NOWRITE, &hint, &ncidres);
    if (status != NC_NOERR) {
        ncidres = -1;
        ncreport("error open restart file", status);
    }
    int idno2 = NOVARID;
    status = nc_inq_varid(ncidres, "NO2", &idno2);
    if (status != NC_NOERR) ncfatal("error inq varid ncidres " + std::to_string(ncidres) + " NO2", status);
    refusenotfloat(res.path, ncidres, idno2);

    int latdim = -1, londim = -1, levdim = -1;
    status = nc_inq_dimid(ncidgsi, "south-north", &latdim);
    if (status != NC_NOERR) {
        std::printf("errror latdimid\n");
        std::fflush(stdout);
        std::printf("%s\n", errtext(status).c_str());
        fatalstop();
    }
    // A missing west-east or lev shows in the length inquiry that follows.
    nc_inq_dimid(ncidgsi, "west-east", &londim);
    nc_inq_dimid(ncidgsi, "lev", &levdim);
    const int ny = length(ncidgsi, latdim, "error latdim");
    const int nx = length(ncidgsi, londim, "error londim");
    const int nz = length(ncidgsi, levdim, "error levdim");
    std::printf("nc %d %d %d\n", nx, ny, nz);
    std::fflush(stdout);

    // Lengths from a damaged file can make the grid too large to count.
    long n2 = 0, n3 = 0;
    if (nx < 0 || ny < 0 || nz < 0 || __builtin_mul_overflow(long(nx), long(ny), &n2) ||
        __builtin_mul_overflow(n2, long(nz), &n3))
        fatalmsg("cannot allocate fields for a grid of " + std::to_string(nx) + " " + std::to_string(ny) + " " +
                 std::to_string(nz));
    // Two 3-D fields suffice: the increment is formed a layer at a time where
    // it is needed, and the background, read once as the restart stores it,
    // is what the journal saves; then its storage takes the read-back.
    float* NO2NEW = newfield(n3, PLAINPAGES);
    float* NO2OLD = newfield(n3, PLAINPAGES);
    float* ALAT = newfield(n2, PLAINPAGES);
    float* ALON = newfield(n2, PLAINPAGES);

    const AnalysisScan scan = readanalysisno2(ncidgsi, nx, ny, nz, NO2NEW);
    const No2Region region{nx, ny, nz};
    refusenotanumber(analysis, region, scan);

    int xlatid = NOVARID, xlonid = NOVARID;
    status = nc_inq_varid(ncidgsi, "XLAT", &xlatid);
    if (status != NC_NOERR) ncfatal("cant get xlatid", status);
    status = nc_inq_varid(ncidgsi, "XLONG", &xlonid);
    if (status != NC_NOERR) ncfatal("cant get xlonid", status);
    status = readhorizontal(ncidgsi, xlatid, nx, ny, ALAT);
    if (status != NC_NOERR) ncfatal("cant get alat", status);
    status = readhorizontal(ncidgsi, xlonid, nx, ny, ALON);
    if (status != NC_NOERR) ncfatal("cant get alon", status);

    const Background bg = formincrement(ncidres, idno2, region, NO2NEW, scan, NO2OLD);

    // Nothing to write when the analysis left the background as it was, or
    // when the restart, in its own unit, already holds it: an increment made
    // only of the rounding between units would replace a good increment file
    // with noise when a finished update is run again. An increment that is
    // not a number somewhere leaves nothing to write either, but then the
    // analysis did not equal the background: the run failed.
    if (!(bg.maxabs > 0.0f) || !bg.changes) {
        if (bg.nanincrement) fatalcause("the restart's NO2 holds values that are not a number: nothing written");
        normalend();
    }

    // The increment file is whole and on disk before the restart file is touched.
    writeincrement(CMAQDIFF, region, NO2NEW, NO2OLD, bg, ALAT, ALON);
    res.ncid = ncidres;
    res.idno2 = idno2;
    writeback(res, region, bg.resfactor, NO2NEW, NO2OLD, trimmed(CMAQDIFF));
    normalend();
}
