// fakeensemble: a stand-in for an ensemble analysis in sample runs and tests.
// It is not an analysis: it reads every member's first guess, moves the
// ensemble mean of NO2 halfway toward a smooth made-up target field and shrinks
// each member's departure from the mean by a fixed factor, as an ensemble
// filter does in miniature, and writes each member's analysis in the first-guess
// layout, as fakegsi writes one.

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "fatal.h"

namespace {

// The fraction of the way from the background mean to the target the analysis mean goes.
const double GAIN = 0.5;
// Each member's departure from the mean after the analysis, as a fraction of the one before.
const double SHRINK = 0.6;

int fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    return 1;
}

int ncfail(const std::string& what, const std::string& path, int status)
{
    return fail(what + " " + path + ": " + nc_strerror(status));
}

// The target relative to the background mean at column c, row r, level l of an
// nx by ny grid: a wave of up to +-30% at the surface, fading with height.
double target(int c, int r, int l, int nx, int ny)
{
    const double pi = 3.14159265358979323846;
    double u = (c + 0.5) / nx, v = (r + 0.5) / ny;
    double pattern = std::sin(2.0 * pi * (0.9 * u - 0.15)) * std::cos(2.0 * pi * (1.1 * v + 0.2));
    return 0.3 * pattern * std::exp(-l / 4.0);
}

// The extents of a member's NO2 (lev, south-north, west-east).
struct Extent {
    size_t nz = 0, ny = 0, nx = 0;
};

// NO2's extents in an open file, checked to be (time, lev, south-north, west-east) with a record.
int no2extent(int ncid, const std::string& path, int& varid, Extent& e)
{
    int ndims, st, dimids[4];
    size_t len[4];
    if ((st = nc_inq_varid(ncid, "NO2", &varid)) != NC_NOERR) return ncfail("no NO2 in", path, st);
    if ((st = nc_inq_varndims(ncid, varid, &ndims)) != NC_NOERR) return ncfail("cannot inquire NO2 in", path, st);
    if (ndims != 4) return fail("NO2 in " + path + " is not (time, lev, south-north, west-east)");
    if ((st = nc_inq_vardimid(ncid, varid, dimids)) != NC_NOERR) return ncfail("cannot inquire NO2 in", path, st);
    for (int i = 0; i < 4; ++i)
        if ((st = nc_inq_dimlen(ncid, dimids[i], &len[i])) != NC_NOERR)
            return ncfail("cannot inquire NO2 dimensions in", path, st);
    if (len[0] < 1) return fail("NO2 in " + path + " has no record");
    e.nz = len[1];
    e.ny = len[2];
    e.nx = len[3];
    return 0;
}

// Member's NO2 at record 0 into no2, its extents into e.
int readfirstguess(const std::string& path, Extent& e, std::vector<float>& no2)
{
    int ncid, varid, st;
    if ((st = nc_open(path.c_str(), NC_NOWRITE, &ncid)) != NC_NOERR) return ncfail("cannot open", path, st);
    int bad = no2extent(ncid, path, varid, e);
    if (!bad) {
        size_t start[4] = {0, 0, 0, 0}, count[4] = {1, e.nz, e.ny, e.nx};
        no2.resize(e.nz * e.ny * e.nx);
        if ((st = nc_get_vara_float(ncid, varid, start, count, no2.data())) != NC_NOERR)
            bad = ncfail("cannot read NO2 from", path, st);
    }
    if ((st = nc_close(ncid)) != NC_NOERR && !bad) bad = ncfail("cannot close", path, st);
    return bad;
}

// The member's analysis under a partial name: its first guess copied, NO2 replaced, synced and closed.
int writepartial(const std::string& firstguess, const std::string& partial, const std::vector<float>& no2)
{
    std::error_code ec;
    std::filesystem::copy_file(firstguess, partial, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + firstguess + " to " + partial + ": " + ec.message());
    int ncid, varid, st;
    Extent e;
    if ((st = nc_open(partial.c_str(), NC_WRITE, &ncid)) != NC_NOERR) return ncfail("cannot open", partial, st);
    int bad = no2extent(ncid, partial, varid, e);
    size_t start[4] = {0, 0, 0, 0}, count[4] = {1, e.nz, e.ny, e.nx};
    if (!bad && (st = nc_put_vara_float(ncid, varid, start, count, no2.data())) != NC_NOERR)
        bad = ncfail("cannot write NO2 to", partial, st);
    // The sync reports a failed flush that the close would drop.
    if (!bad && (st = nc_sync(ncid)) != NC_NOERR) bad = ncfail("cannot write", partial, st);
    if ((st = nc_close(ncid)) != NC_NOERR && !bad) bad = ncfail("cannot close", partial, st);
    return bad;
}

void removeall(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) std::remove(path.c_str());
}

const char* const USAGE =
    "usage: {program} FIRSTGUESS... -- SIGF00...\n"
    "       {program} --help | --version\n\n"
    "A stand-in for an ensemble analysis in sample runs and tests, not an analysis: reads the NO2 of\n"
    "every member's first guess (two members or more, the same grid), moves the ensemble mean halfway\n"
    "toward a smooth made-up target field (the mean times 1 plus a wave of up to 30 per cent at the\n"
    "surface, fading with height) and shrinks each member's departure from the mean to 0.6 of what it\n"
    "was, so the spread (any measure of it across members) after is 0.6 of the spread before. Writes\n"
    "the analysis of member M, its first guess with NO2 replaced, to the M-th SIGF00: every analysis is\n"
    "written under a partial name first (<SIGF00>.partial) and renamed only once all are whole, so a\n"
    "failure to read or write leaves no new analysis. Exit status 0, or 1 with a message on standard\n"
    "error.\n\n"
    "Example:\n"
    "  {program} m1/cmaq_d01_2020-07-01_12:00:00 m2/cmaq_d01_2020-07-01_12:00:00 --\n"
    "      m1/2020070112/sigf00 m2/2020070112/sigf00\n";

}  // namespace

int main(int argc, char** argv)
{
    startrun();
    answeroptions(argc, argv, program_invocation_short_name, USAGE);
    std::printf("%s: stand-in for an ensemble analysis, not an analysis\n", program_invocation_short_name);
    std::vector<std::string> firstguesses, analyses;
    bool after = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && !after)
            after = true;
        else
            (after ? analyses : firstguesses).push_back(argv[i]);
    }
    if (!after || firstguesses.size() != analyses.size())
        return fail("usage: fakeensemble FIRSTGUESS... -- SIGF00... (one analysis per first guess)");
    if (firstguesses.size() < 2) return fail("an ensemble needs two members or more");

    const size_t members = firstguesses.size();
    std::vector<std::vector<float>> no2(members);
    Extent grid;
    for (size_t m = 0; m < members; ++m) {
        Extent e;
        if (readfirstguess(firstguesses[m], e, no2[m])) return 1;
        if (m == 0) grid = e;
        if (e.nz != grid.nz || e.ny != grid.ny || e.nx != grid.nx)
            return fail(firstguesses[m] + " is not on the grid of " + firstguesses[0]);
    }

    // Mean in double, then each member's analysis: the new mean plus the shrunk departure.
    const size_t ncell = grid.nz * grid.ny * grid.nx;
    double movemax = -HUGE_VAL, movemin = HUGE_VAL;
    std::vector<std::vector<float>> analysed(members, std::vector<float>(ncell));
    size_t at = 0;
    for (size_t l = 0; l < grid.nz; ++l)
        for (size_t r = 0; r < grid.ny; ++r)
            for (size_t c = 0; c < grid.nx; ++c, ++at) {
                double mean = 0.0;
                for (size_t m = 0; m < members; ++m) mean += no2[m][at];
                mean /= double(members);
                double goal = mean * (1.0 + target((int)c, (int)r, (int)l, (int)grid.nx, (int)grid.ny));
                double moved = mean + GAIN * (goal - mean);
                movemax = std::max(movemax, moved - mean);
                movemin = std::min(movemin, moved - mean);
                for (size_t m = 0; m < members; ++m)
                    analysed[m][at] = (float)(moved + SHRINK * (double(no2[m][at]) - mean));
            }

    std::vector<std::string> partials;
    for (size_t m = 0; m < members; ++m) {
        partials.push_back(analyses[m] + ".partial");
        if (writepartial(firstguesses[m], partials[m], analysed[m])) {
            removeall(partials);
            return 1;
        }
    }
    for (size_t m = 0; m < members; ++m) {
        std::error_code ec;
        std::filesystem::rename(partials[m], analyses[m], ec);
        if (ec) {
            removeall(partials);
            return fail("cannot rename " + partials[m] + " to " + analyses[m] + ": " + ec.message());
        }
    }
    std::printf("%s: %zu members, mean moved by %g to %g ppmV, spread times %g\n", program_invocation_short_name,
                members, movemin, movemax, SHRINK);
    for (const std::string& path : analyses) std::printf("%s: wrote %s\n", program_invocation_short_name, path.c_str());
    return 0;
}
