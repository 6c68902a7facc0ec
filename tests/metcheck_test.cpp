// The converter built for the small grid refuses a met record that no
// atmosphere has: a record never written, one it could not read, a fill value,
// a value that is not a finite number, a pressure, density or temperature of
// zero or less. The refusal names the first such cell and nothing is written.
// It refuses as well a met record that is not valid at the cycle.

#include <netcdf.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

const int NCOL = 23, NROW = 17, NLAY = 6;
const int RECORD = 12;  // the record of cycle 2020070112, counted from 0
const char* const CYCLE = "2020070112";

// A cell counted from 1, as the refusal names it.
struct Cell {
    int col, row, lay;
};

// Overwrites cells of one record of a variable in place.
void setcells(const std::string& path, const char* var, int rec, const std::vector<Cell>& cells, float value)
{
    int ncid, varid;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR) << path;
    ASSERT_EQ(nc_inq_varid(ncid, var, &varid), NC_NOERR) << var;
    for (const Cell& c : cells) {
        const size_t at[4] = {size_t(rec), size_t(c.lay - 1), size_t(c.row - 1), size_t(c.col - 1)};
        ASSERT_EQ(nc_put_var1_float(ncid, varid, at, &value), NC_NOERR) << var;
    }
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// Overwrites a whole record of a 3-D met variable with one value.
void setrecord(const std::string& path, const char* var, int rec, float value)
{
    int ncid, varid;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR) << path;
    ASSERT_EQ(nc_inq_varid(ncid, var, &varid), NC_NOERR) << var;
    const std::vector<float> values(size_t(NCOL) * NROW * NLAY, value);
    const size_t start[4] = {size_t(rec), 0, 0, 0}, count[4] = {1, NLAY, NROW, NCOL};
    ASSERT_EQ(nc_put_vara_float(ncid, varid, start, count, values.data()), NC_NOERR) << var;
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// Nothing at all is left in the output folder: no first guess, no partial file.
bool emptyfolder(const std::string& dir) { return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir); }

constexpr float inf = std::numeric_limits<float>::infinity();

struct Refusal {
    const char* name;
    const char* file;  // "met2d" or "met3d": the file changed and named
    void (*change)(const std::string& path);
    std::string refusal;  // after "met input refused: <path> "
};

const Refusal REFUSALS[] = {
    {"surface met record never written", "met2d",
     [](const std::string& p) {
         casegen::CaseOptions opt = smalloptions();
         opt.hours = {11, 13};
         ASSERT_EQ(casegen::writemet2d(p, opt), 0);
     },
     "PRSFC record 13 column 1 row 1 layer 1 holds 0: no atmosphere has it"},
    {"surface met without the cycle record", "met2d",
     [](const std::string& p) {
         casegen::CaseOptions opt = smalloptions();
         opt.nrec = 12;
         ASSERT_EQ(casegen::writemet2d(p, opt), 0);
     },
     "PRSFC record 13 column 1 row 1 layer 1 holds 0: no atmosphere has it"},
    {"surface pressure of zero in the last cell", "met2d",
     [](const std::string& p) {
         setcells(p, "PRSFC", RECORD, {{NCOL, NROW, 1}}, 0.0f);
     },
     "PRSFC record 13 column 23 row 17 layer 1 holds 0: no atmosphere has it"},
    {"3-D met record never written", "met3d",
     [](const std::string& p) {
         casegen::CaseOptions opt = smalloptions();
         opt.hours = {11, 13};
         ASSERT_EQ(casegen::writemet3d(p, opt), 0);
     },
     "PRES record 13 column 1 row 1 layer 1 holds 0: no atmosphere has it"},
    {"fill value in one cell of DENS", "met3d",
     [](const std::string& p) {
         setcells(p, "DENS", RECORD, {{5, 3, 2}}, NC_FILL_FLOAT);
     },
     "DENS record 13 column 5 row 3 layer 2 holds netCDF's fill value 9.96921e+36: never written"},
    {"infinity in one cell of DENSA_J", "met3d",
     [](const std::string& p) {
         setcells(p, "DENSA_J", RECORD, {{2, 17, 1}}, inf);
     },
     "DENSA_J record 13 column 2 row 17 layer 1 holds Inf: not a finite number"},
    {"NaN in one cell of ZF", "met3d",
     [](const std::string& p) {
         setcells(p, "ZF", RECORD, {{23, 1, 6}}, std::nanf(""));
     },
     "ZF record 13 column 23 row 1 layer 6 holds NaN: not a number"},
    {"minus infinity in one cell of QV", "met3d",
     [](const std::string& p) {
         setcells(p, "QV", RECORD, {{7, 8, 3}}, -inf);
     },
     "QV record 13 column 7 row 8 layer 3 holds -Inf: not a finite number"},
    // Of two cells the one first in the file is named: columns run fastest, then rows, then layers.
    {"negative temperature in two cells", "met3d",
     [](const std::string& p) {
         setcells(p, "TA", RECORD, {{1, 1, 5}}, -3.0f);
         setcells(p, "TA", RECORD, {{3, 2, 4}}, -250.5f);
     },
     "TA record 13 column 3 row 2 layer 4 holds -250.5: no atmosphere has it"},
};

// The small converter run strictly on the case under root: refused with the
// line on standard output and, after its name, on standard error, and nothing
// written.
void refused(const std::string& root, const std::string& refusal, RunResult& r)
{
    Env env = smallconverterenv(root);
    env["CMAQGSI_STRICT"] = "1";
    r = runprogram(SMALL_EXE, {CYCLE}, env);
    EXPECT_TRUE(emptyfolder(root + "/out")) << "no first guess, no partial file";
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), refusal);
    EXPECT_EQ(r.err, "pelgrane2020_small: " + refusal + "\n");
}

class MetCheck : public testing::TestWithParam<Refusal> {};

TEST_P(MetCheck, RecordsNoAtmosphereHasAreRefusedNamingTheFirstCell)
{
    const Refusal& c = GetParam();
    SCOPED_TRACE(c.name);
    const std::string root = tempdir("metcheck");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const casegen::CasePaths paths = casegen::casepaths(root, opt, false);
    const std::string path = std::string(c.file) == "met2d" ? paths.met2d : paths.met3d;
    c.change(path);
    if (testing::Test::HasFatalFailure()) return;

    RunResult r;
    refused(root, "met input refused: " + path + " " + c.refusal, r);
}

INSTANTIATE_TEST_SUITE_P(Records, MetCheck, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal>& param) { return casename(param.param.name); });

// A met file written with other times: its SDATE, STIME and TFLAG follow the options.
void rewrite(const std::string& path, const char* file, void (*change)(casegen::CaseOptions&))
{
    casegen::CaseOptions opt = smalloptions();
    change(opt);
    ASSERT_EQ(std::string(file) == "met2d" ? casegen::writemet2d(path, opt) : casegen::writemet3d(path, opt), 0);
}

struct TimeRefusal {
    const char* name;
    const char* file;  // "met2d" or "met3d": the file changed and named
    void (*change)(casegen::CaseOptions&);
    bool timeless;        // the file's TSTEP attribute set to 0 afterwards
    std::string refusal;  // after "met input refused: <path> "
};

// The cycle 2020070112 reads record 13: valid at 2020183 120000 when the
// file begins at 00Z of the cycle's day. The valid time shown is the TFLAG's
// where it is not the cycle's, else the one SDATE, STIME and TSTEP give.
const TimeRefusal TIMEREFUSALS[] = {
    {"surface met of the day before", "met2d",
     [](casegen::CaseOptions& o) {
         o.month = 6;
         o.day = 30;
     },
     false, "record 13 is valid at 2020182 120000, not at the cycle's 2020183 120000"},
    {"3-D met beginning at 12Z", "met3d", [](casegen::CaseOptions& o) { o.metstime = 120000; }, false,
     "record 13 is valid at 2020184 000000, not at the cycle's 2020183 120000"},
    {"surface met without TFLAG beginning at 12Z", "met2d",
     [](casegen::CaseOptions& o) {
         o.metstime = 120000;
         o.omit = {"TFLAG"};
     },
     false, "record 13 is valid at 2020184 000000, not at the cycle's 2020183 120000"},
    {"3-D met without TFLAG of the next day", "met3d",
     [](casegen::CaseOptions& o) {
         o.day = 2;
         o.omit = {"TFLAG"};
     },
     false, "record 13 is valid at 2020184 120000, not at the cycle's 2020183 120000"},
    {"surface met whose TFLAG is an hour later than SDATE and STIME give", "met2d",
     [](casegen::CaseOptions& o) { o.tflaghours = 1; }, false,
     "record 13 is valid at 2020183 130000, not at the cycle's 2020183 120000"},
    {"3-D met whose STIME is an hour later than its TFLAG", "met3d",
     [](casegen::CaseOptions& o) {
         o.metstime = 10000;
         o.tflaghours = -1;
     },
     false, "record 13 is valid at 2020183 130000, not at the cycle's 2020183 120000"},
    {"3-D met without a time step", "met3d", [](casegen::CaseOptions&) {}, true,
     "is time-independent (TSTEP 0), not valid at the cycle's 2020183 120000"},
    {"surface met with neither TFLAG nor SDATE", "met2d",
     [](casegen::CaseOptions& o) {
         o.omit = {"TFLAG", "SDATE"};
     },
     false, "record 13 has no valid time: no TFLAG, no SDATE, STIME and TSTEP"},
};

// Sets the TSTEP attribute of a file to 0, as a time-independent file has it.
void settimeless(const std::string& path)
{
    int ncid;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR) << path;
    ASSERT_EQ(nc_redef(ncid), NC_NOERR);
    const int zero = 0;
    ASSERT_EQ(nc_put_att_int(ncid, NC_GLOBAL, "TSTEP", NC_INT, 1, &zero), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

class MetTime : public testing::TestWithParam<TimeRefusal> {};

TEST_P(MetTime, RecordsNotValidAtTheCycleAreRefusedBeforeAnythingIsWritten)
{
    const TimeRefusal& c = GetParam();
    const std::string root = tempdir("mettime");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const casegen::CasePaths paths = casegen::casepaths(root, opt, false);
    const std::string path = std::string(c.file) == "met2d" ? paths.met2d : paths.met3d;
    rewrite(path, c.file, c.change);
    if (c.timeless) settimeless(path);
    if (testing::Test::HasFatalFailure()) return;

    RunResult r;
    refused(root, "met input refused: " + path + " " + c.refusal, r);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(inorder(r.lines, {"sdate ", "ioff 13", "met input refused: "})) << "refused before its fields are read";
}

INSTANTIATE_TEST_SUITE_P(Records, MetTime, testing::ValuesIn(TIMEREFUSALS),
                         [](const testing::TestParamInfo<TimeRefusal>& param) { return casename(param.param.name); });

// As seen: the cycle 2020070212 with METFILEDATE=200701 found July 1's met
// files in July 2's folders and read them for July 2.
TEST(MetTime, TheMetFilesOfTheDayBeforeAreRefusedForTheNextDaysCycle)
{
    const std::string root = tempdir("metday");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    for (const char* kind : {"/met", "/grid"})
        std::filesystem::rename(root + kind + "/2020/07/01", root + kind + "/2020/07/02");
    Env env = smallconverterenv(root);
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = runprogram(SMALL_EXE, {"2020070212"}, env);
    const std::string refusal = "met input refused: " + root +
                                "/met/2020/07/02/METCRO2D_20200701.nc4 record 13 is valid at 2020183 120000, not at "
                                "the cycle's 2020184 120000";
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), refusal);
    EXPECT_EQ(r.err, "pelgrane2020_small: " + refusal + "\n");
    EXPECT_TRUE(emptyfolder(root + "/out"));
}

// Without TFLAG, SDATE, STIME and TSTEP alone decide: met files that agree
// with the cycle give the same first guess as those with TFLAG.
TEST(MetTime, MetFilesWithoutTflagValidAtTheCycleConvertAlike)
{
    const std::string root = tempdir("notflag");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const RunResult normal = runprogram(SMALL_EXE, {CYCLE}, smallconverterenv(root));
    ASSERT_EQ(normal.status, 0) << normal.err;
    const std::string firstguess = root + "/out/cmaq_d01_2020-07-01_12:00:00";
    const std::string withtflag = readbytes(firstguess);
    ASSERT_FALSE(withtflag.empty());
    std::filesystem::remove(firstguess);

    const casegen::CasePaths paths = casegen::casepaths(root, opt, false);
    const auto notflag = [](casegen::CaseOptions& o) { o.omit = {"TFLAG"}; };
    rewrite(paths.met2d, "met2d", notflag);
    rewrite(paths.met3d, "met3d", notflag);
    const RunResult r = runprogram(SMALL_EXE, {CYCLE}, smallconverterenv(root));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(findline(r.lines, "met input refused"), -1);
    EXPECT_TRUE(readbytes(firstguess) == withtflag) << "the same first guess, byte for byte";
}

// Only the cycle's record is checked, and only for values no atmosphere has:
// dry air, heights below the sea, and a bad value in the hour before all pass.
TEST(MetCheck, DryAirLowHeightsAndOtherRecordsStillConvert)
{
    const std::string root = tempdir("metpass");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const casegen::CasePaths paths = casegen::casepaths(root, opt, false);
    setrecord(paths.met3d, "QV", RECORD, 0.0f);
    setcells(paths.met3d, "ZH", RECORD, {{4, 4, 1}}, -12.5f);
    setcells(paths.met3d, "ZF", RECORD, {{4, 4, 1}}, -0.0f);
    setcells(paths.met3d, "TA", RECORD - 1, {{1, 1, 1}}, -5.0f);
    setcells(paths.met2d, "PRSFC", RECORD + 1, {{1, 1, 1}}, NC_FILL_FLOAT);

    Env env = smallconverterenv(root);
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = runprogram(SMALL_EXE, {CYCLE}, env);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(findline(r.lines, "met input refused"), -1);
    const std::string firstguess = root + "/out/cmaq_d01_2020-07-01_12:00:00";
    ASSERT_TRUE(exists(firstguess));
    EXPECT_EQ(readvar(firstguess, "QV"), std::vector<float>(size_t(NCOL) * NROW * NLAY, 0.0f));
    EXPECT_EQ(readvar(firstguess, "TA"), readslab(paths.met3d, "TA", {RECORD, 0, 0, 0}, {1, NLAY, NROW, NCOL}));
}

}  // namespace
