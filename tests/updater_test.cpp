// The restart updaters run on small generated cases: what they print, the
// increment file, and the restart file, which must never be damaged.

#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "casegen.h"
#include "faultharness.h"
#include "journal.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// Analysis grid; the restart file has more layers and a second time step.
const int NX = 7, NY = 5, NZ = 4;
// Cells in one analysis field: 7 x 5 x 4 = 140, with 35 to a layer. NX is widened to long first so
// the product is formed in long. Field vectors here are indexed with the column fastest, then row,
// then layer, so column + 7 * row + 35 * layer is the zero-based place of a cell.
const long N = long(NX) * NY * NZ;
// Ten characters, year to hour. It serves as GSIDATE, as the directory name under gsi and as the
// suffix of the increment file, so these agree by construction.
const char* const DATE = "2020070112";

// One generated run: its files, its environment and the values needed to judge the result.
// `original` is a byte copy of the restart, and a test that alters the restart after makecase must
// take that copy again before comparing. `background` is in the restart's unit while `analysed` is
// in ppmV, so the two compare directly only when the factor is 1.
struct Case {
    std::string dir, restart, analysis, diffdir, original;
    std::vector<float> background;  // the restart's NO2 as stored, lowest NZ layers of step 0
    std::vector<float> analysed;    // the analysis, ppmV
    Env env;
};

// Describes a restart with 6 layers and 2 time steps where the updater may touch the lowest 4
// layers of the first step. The surplus gives a stray write somewhere to show up. `factor` sets
// the unit of the stored NO2: 1 for ppmV, 1000 for ppbV, 1e-6 for ppV.
casegen::CaseOptions restartoptions(double factor)
{
    casegen::CaseOptions opt;
    opt.ncol = NX;
    opt.nrow = NY;
    opt.nlay = NZ + 2;
    opt.resrec = 2;
    opt.resdate = 2020184;
    opt.restime = 0;
    opt.no2factor = factor;
    return opt;
}

// A case whose analysis adds `scale` times a varying pattern to the background
// (in ppmV). `omit` leaves names out of the analysis file.
Case makecase(double factor, float scale, const std::set<std::string>& omit = {},
              const casegen::CaseOptions* resopt = nullptr)
{
    Case c;
    c.dir = tempdir("upd");
    c.restart = c.dir + "/CGRID.nc";
    c.original = c.dir + "/CGRID.orig";
    const casegen::CaseOptions opt = resopt ? *resopt : restartoptions(factor);
    EXPECT_EQ(casegen::writerestart(c.restart, opt), 0);
    copyfile(c.restart, c.original);
    c.background = readslab(c.restart, "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX});

    c.analysed.resize(N);
    std::vector<float> lat(NX * NY), lon(NX * NY);
    for (long i = 0; i < N; ++i) {
        const float ppmv = float(c.background[i] / factor);
        c.analysed[i] = ppmv + scale * ppmv * float((i * 7) % 11 - 5) / 10.0f;
    }
    for (int i = 0; i < NX * NY; ++i) {
        lat[i] = 30.0f + 0.1f * float(i / NX) + 0.001f * float(i % NX);
        lon[i] = -100.0f + 0.1f * float(i % NX) + 0.002f * float(i / NX);
    }
    mkdir((c.dir + "/gsi").c_str(), 0777);
    mkdir((c.dir + "/gsi/" + DATE).c_str(), 0777);
    c.analysis = c.dir + "/gsi/" + DATE + "/sigf00";
    EXPECT_EQ(casegen::writeanalysis(c.analysis, NX, NY, NZ, c.analysed.data(), lat.data(), lon.data(), omit), 0);
    c.diffdir = c.dir + "/diff";
    mkdir(c.diffdir.c_str(), 0777);
    c.env = updaterenv({c.restart, DATE, c.diffdir, c.dir + "/gsi/"});
    return c;
}

// The path where the tests look for the increment, built from the case's own directory and not
// from the environment. A test that adds a slash to CMAQGSIDIFFDIR still finds its file here,
// since a doubled slash names the same path.
std::string incfile(const Case& c) { return c.diffdir + "/incno2." + DATE; }

// Puts the original NO2 back into a copy of the updated restart file: if the
// updater wrote nothing else, the copy is then the original byte for byte.
std::string restored(const Case& c)
{
    // Working on a copy keeps the updated restart available for further checks.
    const std::string copy = c.dir + "/CGRID.restored";
    copyfile(c.restart, copy);
    int ncid, varid;
    EXPECT_EQ(nc_open(copy.c_str(), NC_WRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, "NO2", &varid), NC_NOERR);
    // The region the updater is allowed to change: time step 0, the lowest 4 of 6 layers, and the
    // full 5 x 7 grid.
    const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, NZ, NY, NX};
    EXPECT_EQ(nc_put_vara_float(ncid, varid, start, count, c.background.data()), NC_NOERR);
    // The file must be closed before its bytes are read, since netCDF may hold written data back
    // until then.
    EXPECT_EQ(nc_close(ncid), NC_NOERR);
    return readbytes(copy);
}

}  // namespace

namespace {

// The restart's NO2 in CMAQ's own unit and in the two others it may come in.
struct RestartUnit {
    const char* name;
    double factor;         // restart NO2 is ppmV times this
    const char* unitline;  // printed when the background is rescaled
};

const RestartUnit UNITS[] = {{"ppmV", 1.0, nullptr},
                             {"ppbV", 1000.0, "update ppbV input"},
                             {"ppV", 1e-6, "update ppV input"}};

std::string unitname(const testing::TestParamInfo<RestartUnit>& param) { return param.param.name; }

class UpdaterUnit : public testing::TestWithParam<RestartUnit> {};
class UpdaterRecord : public testing::TestWithParam<RestartUnit> {};

}  // namespace

TEST_P(UpdaterUnit, WritesIncrementThenAnalysisIntoTheRestartInItsOwnUnit)
{
    const RestartUnit& u = GetParam();
    const Case c = makecase(u.factor, 0.2f);
    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expect = {"cmaqres " + c.restart,
                                       std::string("gsidate ") + DATE,
                                       "cmaqdiffdir " + c.diffdir,
                                       "gsidir " + c.dir + "/gsi/",
                                       "open cmaq sigf00 for update",
                                       c.analysis,
                                       "open ncidres " + c.restart,
                                       "nc 7 5 4",
                                       "find no2new "};
    if (u.unitline) expect.push_back(u.unitline);
    for (const char* l : {"no2diff ", "cmaqdiff ", "no2diff ", "no2new "}) expect.push_back(l);
    EXPECT_TRUE(inorder(r.lines, expect)) << u.factor;
    EXPECT_EQ(r.lines[findline(r.lines, "cmaqdiff ")], "cmaqdiff " + incfile(c));
    EXPECT_EQ(findline(r.lines, "error reading no2newest"), -1);
    EXPECT_EQ(r.lines.back().rfind("no2new ", 0), 0u) << "nothing follows the summary of the analysis";

    // The restart holds the analysis in its own unit in the lowest layers of step 0...
    const auto written = readslab(c.restart, "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX});
    for (long i = 0; i < N; ++i) ASSERT_EQ(written[i], c.analysed[i] * float(u.factor)) << u.factor << " at " << i;
    // ...and everything else as it was, byte for byte.
    EXPECT_TRUE(restored(c) == readbytes(c.original)) << u.factor;

    // The increment file is in ppmV whatever the restart's unit.
    const auto inc = readvar(incfile(c), "INCNO2");
    const auto no2 = readvar(incfile(c), "NO2");
    ASSERT_EQ(inc.size(), size_t(N));
    for (long i = 0; i < N; ++i) {
        const float background = u.factor == 1.0  ? c.background[i]
                                 : u.factor > 1.0 ? c.background[i] * 0.001f
                                                  : c.background[i] * 1.0e6f;
        ASSERT_EQ(inc[i], c.analysed[i] - background) << u.factor << " at " << i;
        ASSERT_EQ(no2[i], c.analysed[i]) << i;
    }
    const auto summary = numbers(r.lines[findline(r.lines, "no2diff ")], "no2diff");
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_NEAR(summary[0], *std::max_element(inc.begin(), inc.end()), 1e-5 * std::abs(summary[0]));
    EXPECT_NEAR(summary[1], *std::min_element(inc.begin(), inc.end()), 1e-5 * std::abs(summary[1]));
}

INSTANTIATE_TEST_SUITE_P(RestartUnits, UpdaterUnit, testing::ValuesIn(UNITS), unitname);

TEST(Updater, IncrementFileHasItsLayout)
{
    const Case c = makecase(1.0, 0.1f);
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, c.env).status, 0);
    // The whole header is compared as text, so a change in the order, type or attributes of the
    // output also needs a change to increment.cdl. ncheader drops the first line, which holds the
    // name of the file.
    EXPECT_EQ(ncheader(incfile(c)), readbytes(std::string(TESTDATA) + "/increment.cdl"));
    // Coordinates come from the analysis file.
    EXPECT_EQ(readvar(incfile(c), "XLAT"), readslab(c.analysis, "XLAT", {0, 0, 0}, {1, NY, NX}));
    EXPECT_EQ(readvar(incfile(c), "XLONG"), readslab(c.analysis, "XLONG", {0, 0, 0}, {1, NY, NX}));
}

TEST(Updater, AnExistingIncrementFileIsReplaced)
{
    const Case c = makecase(1.0, 0.1f);
    // A restart file takes the increment's name, a file with other dimensions. Had the run written
    // into it, NO2 would still have 2 x 6 x 5 x 7 = 420 values and not the 140 compared below.
    copyfile(c.original, incfile(c));
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, c.env).status, 0);
    EXPECT_EQ(readvar(incfile(c), "NO2"), c.analysed);
}

TEST(Updater, AnalysisEqualToTheBackgroundWritesNothing)
{
    // Scale 0 with factor 1 makes each difference exactly zero. Another factor would leave
    // rounding differences, a case covered by the last test.
    const Case c = makecase(1.0, 0.0f);
    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0);
    // The run's last line is the summary with both extremes at 0, and the restart is left alone
    // although the run counts as a success.
    EXPECT_EQ(r.lines.back().rfind("no2diff 0 0 no2new ", 0), 0u) << r.lines.back();
    EXPECT_FALSE(exists(incfile(c)));
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original));
}

namespace {

struct NoNumber {
    const char* name;
    bool analysis;  // the analysis holds no number; otherwise the background holds none
    const char* summary;
};

const NoNumber NONUMBERS[] = {
    {"analysis", true, "analysis "},
    {"background", false, "no2diff nan nan no2new "},
};

class UpdaterNoNumber : public testing::TestWithParam<NoNumber> {};

}  // namespace

TEST_P(UpdaterNoNumber, IsSummarisedAsNotANumberAndNothingIsWritten)
{
    const NoNumber& k = GetParam();
    Case c = makecase(1.0, 0.2f);
    const std::vector<float> nan(N, NAN);
    if (k.analysis) {
        ASSERT_EQ(casegen::writeanalysis(c.analysis, NX, NY, NZ, nan.data(), nullptr, nullptr), 0);
    } else {
        int ncid, varid;
        ASSERT_EQ(nc_open(c.restart.c_str(), NC_WRITE, &ncid), NC_NOERR);
        ASSERT_EQ(nc_inq_varid(ncid, "NO2", &varid), NC_NOERR);
        const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, NZ, NY, NX};
        ASSERT_EQ(nc_put_vara_float(ncid, varid, start, count, nan.data()), NC_NOERR);
        ASSERT_EQ(nc_close(ncid), NC_NOERR);
        copyfile(c.restart, c.original);
    }
    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << k.name;
    ASSERT_FALSE(r.lines.empty()) << k.name;
    EXPECT_EQ(r.lines.back().rfind(k.summary, 0), 0u) << k.name << ": " << r.lines.back();
    if (k.analysis) {
        // Refused before an increment is formed.
        EXPECT_EQ(r.lines[r.lines.size() - 2], "find no2new nan nan");
        EXPECT_EQ(
            r.lines.back(),
            "analysis " + c.analysis + " holds " + std::to_string(N) +
                " NO2 values that are not a finite number or are netCDF's fill value, the first at column 1 row 1 "
                "layer 1: nothing written");
    } else {
        // The analysis keeps its largest value, to the last bit.
        const auto newmax = numbers(r.lines.back(), "no2new");
        ASSERT_EQ(newmax.size(), 1u);
        EXPECT_EQ(float(newmax[0]), *std::max_element(c.analysed.begin(), c.analysed.end()));
    }
    EXPECT_FALSE(exists(incfile(c))) << k.name;
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << k.name;
}

INSTANTIATE_TEST_SUITE_P(FieldsWithoutANumber, UpdaterNoNumber, testing::ValuesIn(NONUMBERS),
                         [](const testing::TestParamInfo<NoNumber>& param) { return casename(param.param.name); });

// Every stop before the write-back leaves the restart file as it was.
namespace {

const std::string LONGPATH = "/tmp/" + std::string(260, 'x');

struct Stop {
    const char* name;
    Env change;                      // an empty value unsets the variable
    std::set<std::string> omit;      // left out of the analysis
    std::vector<std::string> lines;  // in order; the last is the last line printed
};

const Stop STOPS[] = {
    {"GSIDATE unset", {{"GSIDATE", ""}}, {}, {"cmaqres ", "gsidate "}},
    {"GSIDATE blank", {{"GSIDATE", "   "}}, {}, {"cmaqres ", "gsidate "}},
    {"CMAQRESTART unset", {{"CMAQRESTART", ""}}, {}, {"cmaqres ", "gsidate 2020070112"}},
    {"CMAQGSIDIFFDIR unset", {{"CMAQGSIDIFFDIR", ""}}, {}, {"gsidate", "cmaqdiffdir "}},
    {"restart missing", {{"CMAQRESTART", "/nonexistent/CGRID.nc"}}, {}, {"cmaqdiffdir", "restart file missing"}},
    {"GSIDIR unset", {{"GSIDIR", ""}}, {}, {"cmaqdiffdir", "gsidir "}},
    {"analysis missing",
     {{"GSIDATE", "2020070100"}},
     {},
     {"open cmaq sigf00 for update", "error oopen sigf00", "No such file or directory"}},
    {"CMAQRESTART too long", {{"CMAQRESTART", LONGPATH}}, {}, {"CMAQRESTART is too long: 265 characters"}},
    {"CMAQGSIDIFFDIR too long",
     {{"CMAQGSIDIFFDIR", LONGPATH}},
     {},
     {"gsidate", "CMAQGSIDIFFDIR is too long: 265 characters"}},
    {"increment path too long",
     {{"CMAQGSIDIFFDIR", "/tmp/" + std::string(240, 'x')}},
     {},
     {"cmaqdiffdir", "increment file path is too long: 263 characters"}},
    {"GSIDIR too long", {{"GSIDIR", LONGPATH}}, {}, {"cmaqdiffdir", "GSIDIR is too long: 265 characters"}},
    {"analysis without south-north",
     {},
     {"south-north"},
     {"open ncidres", "errror latdimid", "NetCDF: Invalid dimension ID or name"}},
    {"analysis without west-east",
     {},
     {"west-east"},
     {"open ncidres", "error londim", "NetCDF: Invalid dimension ID or name"}},
    {"analysis without lev", {}, {"lev"}, {"open ncidres", "error levdim", "NetCDF: Invalid dimension ID or name"}},
    {"analysis without NO2", {}, {"NO2"}, {"nc 7 5 4", "find no2new ", "cant get no2new"}},
    {"analysis without XLAT", {}, {"XLAT"}, {"find no2new ", "cant get xlatid", "NetCDF: Variable not found"}},
    {"analysis without XLONG", {}, {"XLONG"}, {"find no2new ", "cant get xlonid", "NetCDF: Variable not found"}},
    {"increment directory missing",
     {{"CMAQGSIDIFFDIR", "/nonexistent/diff"}},
     {},
     {"no2diff ", "cmaqdiff /nonexistent/diff/incno2.2020070112", "cant def xlon", "cant get alon", "cant put alat ",
      "NetCDF: Not a valid ID"}},
};

class UpdaterStop : public testing::TestWithParam<Stop> {};

}  // namespace

TEST_P(UpdaterStop, LeavesTheRestartFileUntouched)
{
    const Stop& k = GetParam();
    Case c = makecase(1.0, 0.2f, k.omit);
    c.env = changed(c.env, k.change);
    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << k.name;
    EXPECT_TRUE(inorder(r.lines, k.lines)) << k.name;
    ASSERT_FALSE(r.lines.empty()) << k.name;
    EXPECT_EQ(r.lines.back().rfind(k.lines.back(), 0), 0u) << k.name << ": " << r.lines.back();
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << k.name << ": restart changed";
    EXPECT_FALSE(exists(incfile(c))) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Stops, UpdaterStop, testing::ValuesIn(STOPS),
                         [](const testing::TestParamInfo<Stop>& param) { return casename(param.param.name); });

TEST(Updater, UnusableRestartFilesStopBeforeAnythingIsWritten)
{
    // Not a netCDF file: the open and then the look-up of NO2 fail.
    Case c = makecase(1.0, 0.2f);
    const std::string text = c.dir + "/notnetcdf";
    copyfile(std::string(TESTDATA) + "/increment.cdl", text);
    c.env["CMAQRESTART"] = text;
    RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    // The failed open does not end the run at once: the look-up of NO2 is still tried with the id
    // -1 and gives the second error, which is the one printed last.
    EXPECT_TRUE(inorder(r.lines, {"open ncidres " + text, "error open restart file", "NetCDF: Unknown file format",
                                  "error inq varid ncidres -1 NO2", "NetCDF: Not a valid ID"}));
    EXPECT_EQ(r.lines.back(), "NetCDF: Not a valid ID");
    EXPECT_TRUE(readbytes(text) == readbytes(std::string(TESTDATA) + "/increment.cdl"));

    // A restart without NO2.
    casegen::CaseOptions opt = restartoptions(1.0);
    opt.omit = {"NO2"};
    c = makecase(1.0, 0.2f, {}, nullptr);
    // The restart is replaced only after makecase has run, because makecase itself reads NO2 from
    // it. The reference copy is then renewed to match.
    ASSERT_EQ(casegen::writerestart(c.restart, opt), 0);
    copyfile(c.restart, c.original);
    r = runprogram(TAMSEL_EXE, {}, c.env);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(inorder(r.lines, {"open ncidres", "error inq varid ncidres ", "NetCDF: Variable not found"}));
    // The line before the netCDF message names the variable at its end. The id in its middle is
    // assigned by the library, so only the last four characters are compared.
    EXPECT_EQ(r.lines[r.lines.size() - 2].substr(r.lines[r.lines.size() - 2].size() - 4), " NO2");
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original));

    // A restart grid smaller than the analysis.
    opt = restartoptions(1.0);
    // Six columns against the analysis's seven: reading 7 values from column 0 passes the end, and
    // netCDF refuses the request before anything is written.
    opt.ncol = NX - 1;
    c = makecase(1.0, 0.2f);
    ASSERT_EQ(casegen::writerestart(c.restart, opt), 0);
    copyfile(c.restart, c.original);
    r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_TRUE(inorder(r.lines, {"find no2new ", "cant get no2old", "NetCDF: Start+count exceeds dimension bound"}));
    EXPECT_EQ(r.lines.back(), "NetCDF: Start+count exceeds dimension bound");
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original));
}

namespace {

// Changes the definitions of a fixture file in place.
void redefine(const std::string& path, const std::function<void(int)>& change)
{
    int ncid;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR);
    // Variables can be added to an existing classic file only in define mode, so `change` is
    // called between this and the close. Closing leaves define mode by itself.
    ASSERT_EQ(nc_redef(ncid), NC_NOERR);
    change(ncid);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

}  // namespace

TEST(Updater, FieldsAndAttributesOfAnotherShapeAreRefusedNotOverrun)
{
    // A restart NO2 without its layer dimension: a four-dimensional request
    // would read and then overwrite parts of it.
    Case c = makecase(1.0, 0.2f);
    casegen::CaseOptions opt = restartoptions(1.0);
    // NO2 is left out first and then defined again below, since netCDF does not allow a second
    // variable of the same name.
    opt.omit = {"NO2"};
    ASSERT_EQ(casegen::writerestart(c.restart, opt), 0);
    // The new variable has step, row and column only. The four starts and counts the updater uses
    // for NO2 would not fit its rank, so the shape has to be checked before the read.
    redefine(c.restart, [](int ncid) {
        int dims[3], varid;
        nc_inq_dimid(ncid, "TSTEP", &dims[0]);
        nc_inq_dimid(ncid, "ROW", &dims[1]);
        nc_inq_dimid(ncid, "COL", &dims[2]);
        EXPECT_EQ(nc_def_var(ncid, "NO2", NC_FLOAT, 3, dims, &varid), NC_NOERR);
    });
    copyfile(c.restart, c.original);
    RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(inorder(r.lines, {"find no2new ", "cant get no2old", "NetCDF: Index exceeds dimension bound"}));
    EXPECT_EQ(r.lines.back(), "NetCDF: Index exceeds dimension bound");
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original));
    EXPECT_FALSE(exists(incfile(c)));

    // Analysis coordinates with a layer dimension too many.
    c = makecase(1.0, 0.2f, {"XLAT"});
    // XLAT gets four dimensions where the updater expects time, row and column. makecase left the
    // name out so that it can be defined here.
    redefine(c.analysis, [](int ncid) {
        int dims[4], varid;
        nc_inq_dimid(ncid, "time", &dims[0]);
        nc_inq_dimid(ncid, "lev", &dims[1]);
        nc_inq_dimid(ncid, "south-north", &dims[2]);
        nc_inq_dimid(ncid, "west-east", &dims[3]);
        EXPECT_EQ(nc_def_var(ncid, "XLAT", NC_FLOAT, 4, dims, &varid), NC_NOERR);
    });
    r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_TRUE(inorder(r.lines, {"find no2new ", "cant get alat", "NetCDF: Index exceeds dimension bound"}));
    EXPECT_EQ(r.lines.back(), "NetCDF: Index exceeds dimension bound");
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original));

    // A restart SDATE holding several values counts as missing; STIME is read as usual.
    c = makecase(1.0, 0.2f);
    redefine(c.restart, [](int ncid) {
        // Reading an integer attribute with netCDF stores all its values, so three dates read into
        // a single int would write past it. The length has to be known first.
        const int dates[3] = {2020184, 2020185, 2020186}, time = 120000;
        EXPECT_EQ(nc_put_att_int(ncid, NC_GLOBAL, "SDATE", NC_INT, 3, dates), NC_NOERR);
        EXPECT_EQ(nc_put_att_int(ncid, NC_GLOBAL, "STIME", NC_INT, 1, &time), NC_NOERR);
    });
    r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.lines.back().rfind("no2new ", 0), 0u) << r.lines.back();
    // Both start at -1, a value neither attribute is expected to hold, so a failed read cannot
    // pass for a correct one.
    int ncid, sdate = -1, stime = -1;
    ASSERT_EQ(nc_open(incfile(c).c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_get_att_int(ncid, NC_GLOBAL, "SDATE", &sdate), NC_NOERR);
    EXPECT_EQ(nc_get_att_int(ncid, NC_GLOBAL, "STIME", &stime), NC_NOERR);
    nc_close(ncid);
    // The missing date becomes 0 in the increment file and does not stop the run, and the time
    // beside it is carried over unchanged.
    EXPECT_EQ(sdate, 0);
    EXPECT_EQ(stime, 120000);
}

namespace {

struct HugeGrid {
    const char* name;
    size_t nx, ny, nz;
    const char* last;
};

const HugeGrid HUGEGRIDS[] = {
    {"one field too large", 2147483647, 2147483647, 2, "cannot allocate a field of 9223372028264841218 values"},
    {"fields together too large", 2147483647, 2147483647, 44,
     "cannot allocate fields for a grid of 2147483647 2147483647 44"},
};

class UpdaterHugeGrid : public testing::TestWithParam<HugeGrid> {};

}  // namespace

TEST_P(UpdaterHugeGrid, TooLargeToHoldStopsWithAMessage)
{
    const HugeGrid& k = GetParam();
    // An analysis that claims the grid and holds nothing.
    Case c = makecase(1.0, 0.2f);
    int ncid, dim;
    ASSERT_EQ(nc_create(c.analysis.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &ncid), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "south-north", k.ny, &dim), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "west-east", k.nx, &dim), NC_NOERR);
    EXPECT_EQ(nc_def_dim(ncid, "lev", k.nz, &dim), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << k.last;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), k.last);
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << k.last;
}

INSTANTIATE_TEST_SUITE_P(GridsTooLarge, UpdaterHugeGrid, testing::ValuesIn(HUGEGRIDS),
                         [](const testing::TestParamInfo<HugeGrid>& param) { return casename(param.param.name); });

TEST(Updater, EditionsFindTheAnalysisAndNameTheIncrementTheirOwnWay)
{
    // The first edition glues the date to GSIDIR; the second puts a slash between GSIOUT and the date.
    Case c = makecase(1.0, 0.2f);
    c.env["CMAQGSIDIFFDIR"] = c.diffdir + "/";
    c.env["GSIDATE"] = std::string(DATE) + "extra";  // only ten characters count
    RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_TRUE(inorder(
        r.lines, {std::string("gsidate ") + DATE, "gsidir ", c.analysis, "cmaqdiff " + c.diffdir + "/incno2." + DATE}));
    EXPECT_TRUE(exists(incfile(c)));

    c = makecase(1.0, 0.2f);
    c.env.erase("GSIDIR");
    c.env["GSIOUT"] = c.dir + "/gsi";
    c.env["CMAQGSIDIFFDIR"] = c.diffdir + "/";
    r = runprogram(TAMSEL2_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(inorder(r.lines, {"cmaqdiffdir", "gsiout " + c.dir + "/gsi", "open cmaq sigf00 for update", c.analysis,
                                  "cmaqdiff " + c.diffdir + "//incno2." + DATE, "no2new "}));
    EXPECT_EQ(readvar(incfile(c), "NO2"), c.analysed);
    EXPECT_EQ(readslab(c.restart, "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX}), c.analysed);

    // The second edition reads GSIOUT, not GSIDIR.
    c = makecase(1.0, 0.2f);
    r = runprogram(TAMSEL2_EXE, {}, c.env);
    EXPECT_EQ(r.lines.back(), "gsiout ");
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original));
}

namespace {

// Overwrites part of the restart's NO2 region, as a write-back killed half way leaves it.
void halfwrite(const Case& c)
{
    // Half of 140 values is 70, which is two full layers of 35, matching the NZ / 2 layers in the
    // count below. The values go in as ppmV, so this suits cases made with factor 1.
    std::vector<float> half(c.analysed.begin(), c.analysed.begin() + N / 2);
    int ncid, varid;
    ASSERT_EQ(nc_open(c.restart.c_str(), NC_WRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "NO2", &varid), NC_NOERR);
    const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, NZ / 2, NY, NX};
    ASSERT_EQ(nc_put_vara_float(ncid, varid, start, count, half.data()), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// The full analysis grid by default. A layer count of 0 describes a region without cells, which
// one of the refusal cases needs.
No2Region region(int nz = NZ)
{
    No2Region r;
    r.nx = NX;
    r.ny = NY;
    r.nz = nz;
    return r;
}

// The increment file a run writes before its journal: the analysis as NO2.
void writeincrementof(const Case& c, const std::vector<float>& no2)
{
    ASSERT_EQ(casegen::writeanalysis(incfile(c), NX, NY, NZ, no2.data(), nullptr, nullptr), 0);
}

// The journal a run writing the case's analysis into `restart` saves first,
// after its increment file.
std::string savefor(const Case& c, const std::string& restart, int nz = NZ)
{
    // The increment must exist first, because the journal refers to it for the values being
    // written.
    writeincrementof(c, c.analysed);
    // The owner is taken from an open descriptor, so a symbolic link is followed and the journal
    // is tied to the file itself, not to its name.
    const int fd = open(restart.c_str(), O_RDONLY);
    const JournalOwner owner = journalowner(fd, DATE);
    close(fd);
    JournalWrite written;
    written.increment = incfile(c);
    // This points into the case's own vector and is not a copy made here, so the case has to
    // outlive the call below. Background and written values are both in ppmV, which assumes factor
    // 1.
    written.values = c.analysed.data();
    // An empty string means success, which is what the callers assert; the journal lands at the
    // restart's name plus ".no2undo".
    return savejournal(restart, owner, region(nz), c.background.data(), written);
}

// Puts a copy of the restart under its name: the same bytes in another file,
// as the model's next restart would be.
void replacebycopy(const std::string& restart)
{
    // The copy is written under another name and then renamed, which makes the name refer to a
    // different file. Copying over the old name could keep the same file and so would not test its
    // identity.
    copyfile(restart, restart + ".new");
    ASSERT_EQ(std::rename((restart + ".new").c_str(), restart.c_str()), 0);
}

// Tells whether the name itself is a FIFO, without opening it or following a link. A missing file
// gives false. Callers ask this before reading, because opening a FIFO for reading waits until a
// writer appears.
bool fifo(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

TEST(Updater, JournalOfAnInterruptedWriteBackIsAppliedBeforeTheRun)
{
    // What an uninterrupted run leaves.
    const Case clean = makecase(1.0, 0.2f);
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, clean.env).status, 0);

    // A run killed after saving its journal and writing half of the region.
    const Case c = makecase(1.0, 0.2f);
    const std::string journal = c.restart + ".no2undo";
    ASSERT_EQ(savefor(c, c.restart), "");
    halfwrite(c);
    ASSERT_FALSE(readbytes(c.restart) == readbytes(c.original));

    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        inorder(r.lines, {"cmaqdiffdir", "restart file restored from the journal of an interrupted run " + journal,
                          "gsidir", "no2diff ", "cmaqdiff ", "no2new "}));
    // The increment is formed against the true background: both files as after an uninterrupted run.
    EXPECT_TRUE(readbytes(c.restart) == readbytes(clean.restart));
    EXPECT_TRUE(readbytes(incfile(c)) == readbytes(incfile(clean)));
    EXPECT_FALSE(exists(journal));
}

namespace {

// A case whose restart has a journal beside it that the updater must refuse.
struct JournalTrial {
    std::string folder;  // the case's folder, left as it is
    std::string restart, journal;
    Env env;
};

// A journal left by a run killed right after putting it in place, on the
// fault harness's updater case: made once.
std::string killedjournal()
{
    const std::string dir = sharedcase("killed-journal", [](const std::string& shared) {
        const std::string templ = shared + "/case";
        fs::copy(faults::makeupdatercase(), templ, fs::copy_options::recursive);
        const std::string countroot = faults::copycase(templ);
        const faults::Calls calls =
            faults::countcalls(TAMSEL_EXE, {}, faults::updaterenv(countroot, faults::DATE1), countroot);
        long placed = -1;
        for (long n = 1; n <= calls.total(); ++n)
            if (faults::contains(calls.log[size_t(n - 1)], " rename") &&
                faults::endswith(calls.log[size_t(n - 1)], " <case>/" + faults::RESNAME + ".no2undo"))
                placed = n;
        ASSERT_GT(placed, 0) << "no run puts a journal in place";
        const std::string killed = faults::copycase(templ);
        const RunResult k =
            faults::run(TAMSEL_EXE, {}, withfault(faults::updaterenv(killed, faults::DATE1), "kill", placed + 1));
        ASSERT_EQ(k.signal, SIGKILL);
        copyfile(killed + "/" + faults::RESNAME + ".no2undo", shared + "/journal");
    });
    const std::string journal = readbytes(dir + "/journal");
    EXPECT_FALSE(journal.empty());
    return journal;
}

// Another restart under the name of the killed run's: the killed run's journal beside it.
JournalTrial killedbeside(const faults::UpdaterCase& other)
{
    JournalTrial t;
    t.folder = faults::makeupdatercase(other);
    t.restart = t.folder + "/" + faults::RESNAME;
    t.journal = t.restart + ".no2undo";
    t.env = faults::updaterenv(t.folder, faults::DATE1);
    writebytes(t.journal, killedjournal());
    return t;
}

// A journal written for the small case beside its restart, whose write-back
// is then left half done.
JournalTrial halfdone(const std::function<void(const Case&, const std::string&)>& make)
{
    const Case c = makecase(1.0, 0.2f);
    JournalTrial t{c.dir, c.restart, c.restart + ".no2undo", c.env};
    make(c, t.journal);
    halfwrite(c);
    return t;
}

struct ForeignJournal {
    const char* name;
    std::function<JournalTrial()> make;
    const char* why;  // the cause the refusal gives
};

const ForeignJournal FOREIGNJOURNALS[] = {
    {"journal of a restart of another grid",
     [] {
         return halfdone([](const Case& c, const std::string& journal) {
             casegen::CaseOptions opt = restartoptions(1.0);
             opt.nrow = NY + 3;
             const std::string other = c.dir + "/other.nc";
             ASSERT_EQ(casegen::writerestart(other, opt), 0);
             ASSERT_EQ(savefor(c, other), "");
             ASSERT_EQ(std::rename((other + ".no2undo").c_str(), journal.c_str()), 0);
         });
     },
     "the journal was made for another file"},
    {"another restart of the same size put under the name",
     [] {
         return halfdone([](const Case& c, const std::string&) {
             ASSERT_EQ(savefor(c, c.restart), "");
             replacebycopy(c.restart);
         });
     },
     "the journal was made for another file"},
    {"a cell holding neither the saved nor the written value",
     [] {
         return halfdone([](const Case& c, const std::string&) {
             ASSERT_EQ(savefor(c, c.restart), "");
             int ncid, varid;
             ASSERT_EQ(nc_open(c.restart.c_str(), NC_WRITE, &ncid), NC_NOERR);
             ASSERT_EQ(nc_inq_varid(ncid, "NO2", &varid), NC_NOERR);
             const size_t cell[4] = {0, 3, 2, 1};
             const float other = 123.0f;
             ASSERT_EQ(nc_put_var1_float(ncid, varid, cell, &other), NC_NOERR);
             ASSERT_EQ(nc_close(ncid), NC_NOERR);
         });
     },
     "column 2 row 3 layer 4 holds neither the value saved nor the value written"},
    {"an increment file that no longer holds what was being written",
     [] {
         return halfdone([](const Case& c, const std::string&) {
             ASSERT_EQ(savefor(c, c.restart), "");
             std::vector<float> other = c.analysed;
             other[3] *= 2.0f;
             writeincrementof(c, other);
         });
     },
     "the increment file "},
    {"journal whose values were damaged",
     [] {
         return halfdone([](const Case& c, const std::string& journal) {
             ASSERT_EQ(savefor(c, c.restart), "");
             std::FILE* f = std::fopen(journal.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             std::fseek(f, -3, SEEK_END);
             std::fputc(0x5a, f);
             std::fclose(f);
         });
     },
     "the journal's values do not match their checksum"},
    {"journal cut short",
     [] {
         return halfdone([](const Case& c, const std::string& journal) {
             ASSERT_EQ(savefor(c, c.restart), "");
             ASSERT_EQ(truncate(journal.c_str(), 1024 + 4 * (N - 1)), 0);
         });
     },
     "the journal is cut short or too long"},
    {"journal of a region of no cells",
     [] { return halfdone([](const Case& c, const std::string&) { ASSERT_EQ(savefor(c, c.restart, 0), ""); }); },
     "the journal holds no region"},
    {"a FIFO at the journal's name",
     [] {
         return halfdone([](const Case&, const std::string& journal) { ASSERT_EQ(mkfifo(journal.c_str(), 0644), 0); });
     },
     "the journal is not a regular file"},
    // A journal left by a killed run, beside another restart put under the name.
    {"killed run's journal beside a restart of another grid",
     [] {
         return killedbeside({1.0, faults::NX + 3, 2});
     },
     "the journal was made for another file"},
    {"killed run's journal beside a restart of another size",
     [] {
         return killedbeside({1.0, faults::NX, 5});
     },
     "the journal was made for another file"},
    // The next cycle's restart, written under the same name: another file.
    {"killed run's journal beside a restart of the same grid and size", [] { return killedbeside({}); },
     "the journal was made for another file"},
};

class ForeignJournalRefused : public testing::TestWithParam<ForeignJournal> {};

}  // namespace

TEST_P(ForeignJournalRefused, NeverApplied)
{
    const ForeignJournal& k = GetParam();
    const JournalTrial t = k.make();
    if (HasFatalFailure()) return;
    const std::string before = readbytes(t.restart);
    const std::string saved = fifo(t.journal) ? "" : readbytes(t.journal);
    const faults::Tree folder = faults::snapshot(t.folder);

    const RunResult r = finishprogram(startprogram(TAMSEL_EXE, {}, t.env, 60));
    EXPECT_EQ(r.signal, 0);
    ASSERT_FALSE(r.lines.empty());
    const std::string mismatch = "journal " + t.journal + " does not match restart file " + t.restart;
    EXPECT_GE(findline(r.lines, mismatch), 0) << faults::lastlines(r);
    const std::string refusal = mismatch + ": " + k.why;
    EXPECT_EQ(r.lines.back().substr(0, refusal.size()), refusal);
    EXPECT_TRUE(readbytes(t.restart) == before) << "restart changed";
    if (saved.empty())
        EXPECT_TRUE(fifo(t.journal));
    else
        EXPECT_TRUE(readbytes(t.journal) == saved) << "journal changed";
    EXPECT_EQ(findline(r.lines, "cmaqdiff "), -1) << "an increment file was written";
    EXPECT_EQ(faults::difference(folder, faults::snapshot(t.folder)), "") << "changed\n" << faults::lastlines(r);
}

INSTANTIATE_TEST_SUITE_P(Journal, ForeignJournalRefused, testing::ValuesIn(FOREIGNJOURNALS),
                         [](const testing::TestParamInfo<ForeignJournal>& param) {
                             return casename(param.param.name);
                         });

TEST(Updater, RefusesARestartWithMoreThanOneName)
{
    // Two members' restarts as a linked copy makes them: one file.
    const Case c = makecase(1.0, 0.2f);
    const std::string other = c.dir + "/member2.nc";
    // Both names now refer to one file, so writing through either changes what the other member
    // reads.
    ASSERT_EQ(link(c.restart.c_str(), other.c_str()), 0);
    for (const char* program : {TAMSEL_EXE, TAMSEL2_EXE}) {
        Env env = c.env;
        // The second edition needs GSIOUT and the first uses GSIDIR, so with both set one
        // environment serves the two programs.
        env["GSIOUT"] = c.dir + "/gsi";
        env["CMAQGSI_STRICT"] = "1";
        const RunResult r = runprogram(program, {}, env);
        EXPECT_EQ(r.status, 1) << program;
        ASSERT_FALSE(r.lines.empty()) << program;
        EXPECT_EQ(r.lines.back(), "restart file " + c.restart +
                                      " has 2 hard links: an update in place would change every name; give each "
                                      "run a copy of its own (cp, not cp -l or ln)")
            << program;
        EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << program;
        EXPECT_FALSE(exists(incfile(c))) << program;
        EXPECT_FALSE(exists(c.restart + ".no2undo")) << program;
    }
}

namespace {

// A restart whose header declares NO2 of another type (a damaged header):
// the write-back and its undo would pass the values through netCDF's
// conversions, and a put-back would not restore the bytes saved.
struct No2Type {
    const char* name;
    nc_type type;
};

const No2Type NO2TYPES[] = {{"int", NC_INT}, {"double", NC_DOUBLE}, {"short", NC_SHORT}};

class RestartNo2Type : public testing::TestWithParam<No2Type> {};

}  // namespace

TEST_P(RestartNo2Type, IsRefusedBeforeAnythingIsWritten)
{
    const No2Type& k = GetParam();
    Case c = makecase(1.0, 0.2f);
    casegen::CaseOptions opt = restartoptions(1.0);
    opt.omit = {"NO2"};
    ASSERT_EQ(casegen::writerestart(c.restart, opt), 0);
    redefine(c.restart, [&](int ncid) {
        int dims[4], varid;
        const char* names[4] = {"TSTEP", "LAY", "ROW", "COL"};
        for (int d = 0; d < 4; ++d) ASSERT_EQ(nc_inq_dimid(ncid, names[d], &dims[d]), NC_NOERR) << names[d];
        ASSERT_EQ(nc_def_var(ncid, "NO2", k.type, 4, dims, &varid), NC_NOERR);
        ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
        const std::vector<float> no2(N, 30.0f);
        const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, NZ, NY, NX};
        ASSERT_EQ(nc_put_vara_float(ncid, varid, start, count, no2.data()), NC_NOERR);
    });
    copyfile(c.restart, c.original);
    Env env = c.env;
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = runprogram(TAMSEL_EXE, {}, env);
    EXPECT_EQ(r.status, 1) << k.name;
    ASSERT_FALSE(r.lines.empty()) << k.name;
    EXPECT_EQ(r.lines.back(), "restart file " + c.restart + " holds NO2 as a variable of type " + k.name +
                                  ", not float: nothing written");
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << k.name << ": restart changed";
    EXPECT_FALSE(exists(incfile(c))) << k.name;
    EXPECT_FALSE(exists(c.restart + ".no2undo")) << k.name;
    EXPECT_FALSE(exists(c.restart + ".analyses")) << k.name;
}

INSTANTIATE_TEST_SUITE_P(RestartsOfAnotherNo2Type, RestartNo2Type, testing::ValuesIn(NO2TYPES),
                         [](const testing::TestParamInfo<No2Type>& param) { return casename(param.param.name); });

// A damaged netCDF-4 restart: the library may fail, or crash, while it reads
// it; the restart is then not open for writing, and the library has written
// nothing into it, not even its mark of a file open for writing.
TEST(Updater, ADamagedNetcdf4RestartIsNeverOpenedForWriting)
{
    Case c = makecase(1.0, 0.2f);
    // A checksum over NO2's chunk, and one of its values damaged: the read fails.
    tonetcdf4(c.restart, "-F NO2,3");
    std::string bytes = readbytes(c.restart);
    std::string first(8, '\0');
    std::memcpy(&first[0], c.background.data(), 8);  // netCDF-4 stores them in this machine's order
    const size_t at = bytes.find(first);
    ASSERT_NE(at, std::string::npos) << "NO2's values not found in the netCDF-4 restart";
    bytes[at + 9] = char(bytes[at + 9] ^ 0x40);
    writebytes(c.restart, bytes);
    copyfile(c.restart, c.original);

    const auto calls = faults::tracecalls(TAMSEL_EXE, {}, c.env, faults::DURABILITY);
    EXPECT_EQ(faults::firstof(calls, faults::writeinto(c.restart)), -1) << "written into the damaged restart:\n"
                                                                        << faults::listing(calls);
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << "restart changed";
    EXPECT_FALSE(exists(incfile(c)));
    EXPECT_FALSE(exists(c.restart + ".no2undo"));
    const RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_TRUE(inorder(r.lines, {"open ncidres", "find no2new ", "cant get no2old", "NetCDF: HDF error"}))
        << faults::lastlines(r);
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << "restart changed";
}

// The journal and the record follow the file a restart's link leads to: a
// link re-pointed to another restart leads to that restart's own.
TEST(Updater, ARestartLinkTakesTheJournalAndRecordOfTheFileItLeadsTo)
{
    const Case c = makecase(1.0, 0.2f);
    const std::string a = c.dir + "/a.nc", b = c.dir + "/b.nc";
    ASSERT_EQ(std::rename(c.restart.c_str(), a.c_str()), 0);
    copyfile(a, b);
    ASSERT_EQ(symlink(a.c_str(), c.restart.c_str()), 0);
    RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << faults::lastlines(r);
    EXPECT_TRUE(exists(a + ".analyses"));
    EXPECT_FALSE(exists(c.restart + ".analyses"));
    EXPECT_FALSE(exists(b + ".analyses"));
    const std::string recorda = readbytes(a + ".analyses");

    // Re-pointed to the other restart, still at the background: another
    // lineage, updated as a new one.
    ASSERT_EQ(unlink(c.restart.c_str()), 0);
    ASSERT_EQ(symlink(b.c_str(), c.restart.c_str()), 0);
    r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << faults::lastlines(r);
    EXPECT_GE(findline(r.lines, "cmaqdiff "), 0) << "the other restart was not updated: " << faults::lastlines(r);
    EXPECT_TRUE(exists(b + ".analyses"));
    EXPECT_EQ(readbytes(a + ".analyses"), recorda);
    EXPECT_EQ(readslab(b, "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX}), c.analysed);
}

// A journal left by a write-back into the restart a link led to stays that
// restart's: a run through the link re-pointed elsewhere neither applies it
// nor refuses, and the next run on the first restart takes it back.
TEST(Updater, AJournalStaysWithTheRestartALinkLedToWhenTheLinkIsRepointed)
{
    const Case clean = makecase(1.0, 0.2f);
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, clean.env).status, 0);

    const Case c = makecase(1.0, 0.2f);
    const std::string a = c.dir + "/a.nc", b = c.dir + "/b.nc";
    ASSERT_EQ(std::rename(c.restart.c_str(), a.c_str()), 0);
    copyfile(a, b);
    ASSERT_EQ(symlink(a.c_str(), c.restart.c_str()), 0);
    ASSERT_EQ(savefor(c, c.restart), "");
    halfwrite(c);
    ASSERT_TRUE(exists(a + ".no2undo"));
    const std::string halfa = readbytes(a);

    ASSERT_EQ(unlink(c.restart.c_str()), 0);
    ASSERT_EQ(symlink(b.c_str(), c.restart.c_str()), 0);
    RunResult r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << faults::lastlines(r);
    EXPECT_EQ(findline(r.lines, "restart file restored"), -1) << faults::lastlines(r);
    EXPECT_EQ(findline(r.lines, "journal "), -1) << faults::lastlines(r);
    EXPECT_TRUE(readbytes(b) == readbytes(clean.restart)) << "the other restart is not as after an update";
    EXPECT_TRUE(readbytes(a) == halfa) << "the first restart changed";
    EXPECT_TRUE(exists(a + ".no2undo"));

    ASSERT_EQ(unlink(c.restart.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), c.restart.c_str()), 0);
    r = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(r.status, 0) << faults::lastlines(r);
    EXPECT_GE(findline(r.lines, "restart file restored from the journal of an interrupted run " + a + ".no2undo"), 0)
        << faults::lastlines(r);
    EXPECT_TRUE(readbytes(a) == readbytes(clean.restart)) << "the first restart is not as after an update";
    EXPECT_FALSE(exists(a + ".no2undo"));
}

namespace {

struct BadCells {
    const char* name;
    std::vector<long> cells;  // set to the value, counted in file order
    float value;
    const char* says;
};

// Every cell above the lowest `layers` layers: what a GSI killed while
// writing its analysis leaves, netCDF's fill value there.
std::vector<long> above(int layers)
{
    std::vector<long> cells;
    for (long i = long(layers) * NX * NY; i < N; ++i) cells.push_back(i);
    return cells;
}

const BadCells BADCELLS[] = {
    {"one NaN",
     {37},
     NAN,
     "holds 1 NO2 values that are not a finite number or are netCDF's fill value, the first at column 3 row 1 layer 2"},
    {"three NaN",
     {100, 5, 139},
     NAN,
     "holds 3 NO2 values that are not a finite number or are netCDF's fill value, the first at column 6 row 1 layer 1"},
    {"an infinity",
     {139},
     INFINITY,
     "holds 1 NO2 values that are not a finite number or are netCDF's fill value, the first at column 7 row 5 layer 4"},
    {"one fill value",
     {52},
     NC_FILL_FLOAT,
     "holds 1 NO2 values that are not a finite number or are netCDF's fill value, the first at column 4 row 3 layer 2"},
    {"the fill value above layer 2", above(2), NC_FILL_FLOAT,
     "holds 70 NO2 values that are not a finite number or are netCDF's fill value, the first at column 1 row 1 layer "
     "3"},
};

class UpdaterBadCells : public testing::TestWithParam<BadCells> {};

}  // namespace

TEST_P(UpdaterBadCells, RefusesAnAnalysisWithCellsThatAreNotANumber)
{
    const BadCells& k = GetParam();
    const Case c = makecase(1.0, 0.2f);
    std::vector<float> no2 = c.analysed;
    for (long i : k.cells) no2[i] = k.value;
    ASSERT_EQ(casegen::writeanalysis(c.analysis, NX, NY, NZ, no2.data(), nullptr, nullptr), 0);

    Env env = c.env;
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = runprogram(TAMSEL_EXE, {}, env);
    EXPECT_EQ(r.status, 1) << k.name;
    ASSERT_FALSE(r.lines.empty()) << k.name;
    EXPECT_EQ(r.lines.back(), "analysis " + c.analysis + " " + k.says + ": nothing written") << k.name;
    EXPECT_TRUE(readbytes(c.restart) == readbytes(c.original)) << k.name;
    EXPECT_FALSE(exists(incfile(c))) << k.name;
    EXPECT_FALSE(exists(c.restart + ".no2undo")) << k.name;
    EXPECT_FALSE(exists(c.restart + ".analyses")) << k.name;
}

INSTANTIATE_TEST_SUITE_P(AnalysisNotANumber, UpdaterBadCells, testing::ValuesIn(BADCELLS),
                         [](const testing::TestParamInfo<BadCells>& param) { return casename(param.param.name); });

namespace {

// CRC-32 of floats as a netCDF file stores them, big-endian.
std::string filecrc(const std::vector<float>& values)
{
    std::string bytes(4 * values.size(), '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &values[i], 4);
        u = __builtin_bswap32(u);
        std::memcpy(&bytes[4 * i], &u, 4);
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    return hex;
}

}  // namespace

TEST_P(UpdaterRecord, RecordsEachAnalysisItWritesBesideTheRestart)
{
    const double factor = GetParam().factor;
    SCOPED_TRACE(factor);
    const Case c = makecase(factor, 0.2f);
    const std::string record = c.restart + ".analyses";
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, c.env).status, 0);
    const std::string text = readbytes(record);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string cycle, utc, region, analysis, restart, increment;
    in >> cycle >> utc >> region >> analysis >> restart >> increment;
    EXPECT_EQ(cycle, DATE);
    EXPECT_EQ(utc.size(), 20u) << utc;
    EXPECT_EQ(utc.back(), 'Z') << utc;
    EXPECT_EQ(region, std::to_string(NX) + "x" + std::to_string(NY) + "x" + std::to_string(NZ));
    EXPECT_EQ(analysis, filecrc(readslab(c.analysis, "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX})));
    EXPECT_EQ(restart, filecrc(readslab(c.restart, "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX})));
    EXPECT_EQ(increment, incfile(c));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    // A run that finds nothing to write records nothing.
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, c.env).status, 0);
    EXPECT_EQ(readbytes(record), text);
}

INSTANTIATE_TEST_SUITE_P(RecordedInTwoUnits, UpdaterRecord, testing::Values(UNITS[0], UNITS[1]), unitname);

// The analysis goes back into the restart in its own unit; read back and
// brought to ppmV again it differs from the analysis by rounding only.
TEST_P(UpdaterUnit, ARunAgainAfterASuccessWritesNothingWhateverTheRestartUnit)
{
    const double factor = GetParam().factor;
    const Case c = makecase(factor, 0.2f);
    ASSERT_EQ(runprogram(TAMSEL_EXE, {}, c.env).status, 0) << factor;
    const std::string restart = readbytes(c.restart), increment = readbytes(incfile(c));
    const RunResult again = runprogram(TAMSEL_EXE, {}, c.env);
    EXPECT_EQ(again.status, 0) << factor;
    EXPECT_EQ(findline(again.lines, "cmaqdiff "), -1) << factor << ": " << again.out;
    EXPECT_TRUE(readbytes(c.restart) == restart) << factor;
    EXPECT_TRUE(readbytes(incfile(c)) == increment) << factor;
}

namespace {

// A value's bytes, as a journal compares them.
struct TornValue {
    const char* name;
    unsigned char now[4];
    bool written;  // the written value is given
    long found;    // what neitherheld answers
};

const unsigned char SAVED[4] = {0x11, 0x22, 0x33, 0x44}, WRITTEN[4] = {0xa1, 0xb2, 0xc3, 0xd4};

const TornValue TORNVALUES[] = {
    {"the saved value", {0x11, 0x22, 0x33, 0x44}, true, -1},
    {"the written value", {0xa1, 0xb2, 0xc3, 0xd4}, true, -1},
    {"torn after two bytes", {0xa1, 0xb2, 0x33, 0x44}, true, -1},
    {"torn after three bytes", {0xa1, 0xb2, 0xc3, 0x44}, true, -1},
    {"one byte of neither", {0xa1, 0xb2, 0x00, 0x44}, true, 1},
    {"torn without the written value", {0xa1, 0xb2, 0x33, 0x44}, false, 1},
};

class JournalTornValue : public testing::TestWithParam<TornValue> {};

}  // namespace

// The second of two values is compared; the first holds the saved value.
TEST_P(JournalTornValue, CountsAsHeldWhenEachByteIsSavedOrWritten)
{
    const TornValue& k = GetParam();
    unsigned char now[8], saved[8], written[8];
    for (int i = 0; i < 4; ++i) {
        now[i] = saved[i] = saved[4 + i] = SAVED[i];
        written[i] = written[4 + i] = WRITTEN[i];
        now[4 + i] = k.now[i];
    }
    EXPECT_EQ(neitherheld(now, saved, k.written ? written : nullptr, 4, 0, 2), k.found) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalTornValue, testing::ValuesIn(TORNVALUES),
                         [](const testing::TestParamInfo<TornValue>& param) { return casename(param.param.name); });
