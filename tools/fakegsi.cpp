// fakegsi: a stand-in for GSI in sample runs and tests. It is not an analysis:
// it copies the first-guess file to the analysis file name and perturbs NO2 by
// a smooth, made-up increment, so the updater has something to write back.

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "fatal.h"

namespace {

int fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    return 1;
}

int ncfail(const std::string& what, const std::string& path, int status)
{
    return fail(what + " " + path + ": " + nc_strerror(status));
}

// Relative increment at column c, row r, level l of an nx by ny grid: a wave
// pattern of up to +-30% at the surface, fading with height, none from level 10 up.
float relative(int c, int r, int l, int nx, int ny)
{
    const double pi = 3.14159265358979323846;
    if (l >= 10) return 0.0f;
    double u = (c + 0.5) / nx, v = (r + 0.5) / ny;
    double pattern = std::sin(2.0 * pi * (1.3 * u + 0.25)) * std::cos(2.0 * pi * (0.7 * v - 0.1));
    return (float)(0.3 * pattern * std::exp(-l / 4.0));
}

const char* const USAGE =
    "usage: {program} FIRSTGUESS SIGF00\n"
    "       {program} --help | --version\n\n"
    "A stand-in for GSI in sample runs and tests, not an analysis: copies the first-guess file to\n"
    "SIGF00 and perturbs its NO2 by a smooth, made-up increment, so the restart updater has an\n"
    "analysis to write back. Exit status 0, or 1 with a message on standard error.\n\n"
    "Example:\n"
    "  {program} /data/gsi/cmaq_d01_2020-07-01_12:00:00 /data/gsi/2020070112/sigf00\n";

}  // namespace

int main(int argc, char** argv)
{
    startrun();
    answeroptions(argc, argv, program_invocation_short_name, USAGE);
    std::printf("%s: stand-in for GSI, not an analysis\n", program_invocation_short_name);
    if (argc != 3) return fail("usage: fakegsi FIRSTGUESS SIGF00");
    std::string in = argv[1], out = argv[2];

    std::error_code ec;
    std::filesystem::copy_file(in, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + in + " to " + out + ": " + ec.message());

    int ncid, varid, ndims, st;
    if ((st = nc_open(out.c_str(), NC_WRITE, &ncid)) != NC_NOERR) return ncfail("cannot open", out, st);
    if ((st = nc_inq_varid(ncid, "NO2", &varid)) != NC_NOERR) return ncfail("no NO2 in", out, st);
    if ((st = nc_inq_varndims(ncid, varid, &ndims)) != NC_NOERR) return ncfail("cannot inquire NO2 in", out, st);
    if (ndims != 4) return fail("NO2 in " + out + " is not (time, lev, south-north, west-east)");
    int dimids[4];
    size_t len[4];
    if ((st = nc_inq_vardimid(ncid, varid, dimids)) != NC_NOERR) return ncfail("cannot inquire NO2 in", out, st);
    for (int i = 0; i < 4; ++i)
        if ((st = nc_inq_dimlen(ncid, dimids[i], &len[i])) != NC_NOERR)
            return ncfail("cannot inquire NO2 dimensions in", out, st);
    if (len[0] < 1) return fail("NO2 in " + out + " has no record");
    int nz = (int)len[1], ny = (int)len[2], nx = (int)len[3];

    size_t start[4] = {0, 0, 0, 0}, count[4] = {1, len[1], len[2], len[3]};
    std::vector<float> no2(len[1] * len[2] * len[3]);
    if ((st = nc_get_vara_float(ncid, varid, start, count, no2.data())) != NC_NOERR)
        return ncfail("cannot read NO2 from", out, st);

    float incmax = -HUGE_VALF, incmin = HUGE_VALF;
    size_t at = 0;
    for (int l = 0; l < nz; ++l)
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c, ++at) {
                float old = no2[at];
                float now = std::max(0.0f, old * (1.0f + relative(c, r, l, nx, ny)));
                incmax = std::max(incmax, now - old);
                incmin = std::min(incmin, now - old);
                no2[at] = now;
            }

    if ((st = nc_put_vara_float(ncid, varid, start, count, no2.data())) != NC_NOERR)
        return ncfail("cannot write NO2 to", out, st);
    if ((st = nc_close(ncid)) != NC_NOERR) return ncfail("cannot close", out, st);
    std::printf("%s: wrote %s, NO2 increment max %g min %g ppmV\n", program_invocation_short_name, out.c_str(), incmax,
                incmin);
    return 0;
}
