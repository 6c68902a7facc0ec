// The stand-in forecast, run on small generated restarts: the valid time moved
// on across days and years, NO2 relaxed toward each layer's mean with every
// other byte kept, the restarts it must refuse left as they are, and a kill or
// a failed call at any point of a run that a plain re-run completes exactly.

#include <netcdf.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "cdflayout.h"
#include "faultharness.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// A run that waits for a lock nobody holds must fail the test, not hang it.
using faults::LIMIT;

// Passes LIMIT to the start, so each forecast in these tests runs under the time limit. env
// carries what a test wants set for this one run, such as CMAQRESTART or the FAULT_ variables;
// left out, the map is empty.
RunResult forecast(const std::vector<std::string>& args, const Env& env = {})
{
    return finishprogram(startprogram(FAKEFORECAST_EXE, args, env, LIMIT));
}

// Two records, so that every record's TFLAG and NO2 must move.
casegen::CaseOptions restartoptions()
{
    casegen::CaseOptions opt = smalloptions();
    opt.resrec = 2;
    return opt;
}

// A restart alone in a fresh folder.
std::string makerestart(const casegen::CaseOptions& opt, const std::string& tag = "fc")
{
    // Several tests list this folder after a run and expect CGRID.nc alone, so nothing else may be
    // put in it here.
    const std::string path = tempdir(tag) + "/CGRID.nc";
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function
    // and this one returns the path.
    EXPECT_EQ(casegen::writerestart(path, opt), NC_NOERR);
    return path;
}

std::string folderof(const std::string& path) { return fs::path(path).parent_path().string(); }

// A set makes the comparison independent of the order in which the directory is walked. Only the
// last part of each path is kept, so folders with different parents can be compared.
std::set<std::string> names(const std::string& folder)
{
    std::set<std::string> all;
    for (const auto& e : fs::directory_iterator(folder)) all.insert(e.path().filename().string());
    return all;
}

int globalint(const std::string& path, const char* name)
{
    // value starts at -1, which is no valid date or time, so a failed read also shows up in the
    // caller's comparison. The checks are EXPECT because the function returns a value.
    int ncid, value = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_get_att_int(ncid, NC_GLOBAL, name, &value), NC_NOERR) << name;
    nc_close(ncid);
    return value;
}

// Writes one value into a variable of a restart, as another tool would.
void putone(const std::string& path, const char* var, const std::vector<size_t>& at, double value)
{
    // A failed ASSERT leaves only this function; a caller that must not go on has to ask
    // HasFatalFailure itself.
    int ncid, varid;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, var, &varid), NC_NOERR);
    // netCDF converts the double to the variable's own type, so one helper serves both TFLAG and
    // NO2. A date such as 2020400 is exact as a double.
    ASSERT_EQ(nc_put_var1_double(ncid, varid, at.data(), &value), NC_NOERR);
    // The close is checked too, because buffered data may reach the file only here.
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// ---------------------------------------------------------------- valid time

// Record 1 of each restart is an hour after record 0.
struct ValidTime {
    const char* what;
    int date, time;
    long hours;
    int want0[2], want1[2];
    bool byenv;  // the restart comes from CMAQRESTART, as the cycle runner hands it, not as an argument
};

const ValidTime VALIDTIMES[] = {
    {"within a day", 2020183, 120000, 1, {2020183, 130000}, {2020183, 140000}, false},
    {"into the next day", 2020183, 230000, 1, {2020184, 0}, {2020184, 10000}, true},
    {"into the next year", 2019365, 230000, 1, {2020001, 0}, {2020001, 10000}, false},
    {"onto day 366 of a leap year", 2020365, 220000, 2, {2020366, 0}, {2020366, 10000}, true},
    {"2100 has no day 366", 2100365, 230000, 1, {2101001, 0}, {2101001, 10000}, false},
    {"2000 has day 366", 2000366, 120000, 12, {2001001, 0}, {2001001, 10000}, true},
    {"days at once, across a year", 2020360, 60000, 200, {2021002, 140000}, {2021002, 150000}, false},
    {"minutes and seconds kept", 2020183, 123015, 1, {2020183, 133015}, {2020183, 143015}, true},
};

class ForecastTime : public testing::TestWithParam<ValidTime> {};

TEST_P(ForecastTime, MovesEveryTflagEntryAndSdateStimeAcrossDaysAndYears)
{
    const ValidTime& c = GetParam();
    casegen::CaseOptions opt = restartoptions();
    opt.resdate = c.date;
    opt.restime = c.time;
    const std::string restart = makerestart(opt);
    const RunResult r = c.byenv ? forecast({std::to_string(c.hours)}, {{"CMAQRESTART", restart}})
                                : forecast({std::to_string(c.hours), restart});
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;

    const std::vector<int> tflag = readintvar(restart, "TFLAG");
    ASSERT_EQ(tflag.size() % 4, 0u) << c.what;
    const size_t half = tflag.size() / 2;
    for (size_t i = 0; i < tflag.size(); i += 2) {
        const int* want = i < half ? c.want0 : c.want1;
        ASSERT_EQ(tflag[i], want[0]) << c.what << ", TFLAG entry " << i / 2;
        ASSERT_EQ(tflag[i + 1], want[1]) << c.what << ", TFLAG entry " << i / 2;
    }
    EXPECT_EQ(globalint(restart, "SDATE"), c.want0[0]) << c.what;
    EXPECT_EQ(globalint(restart, "STIME"), c.want0[1]) << c.what;
    char line[96];
    std::snprintf(line, sizeof line, "TFLAG %07d %06d -> %07d %06d", c.date, c.time, c.want0[0], c.want0[1]);
    EXPECT_GE(findline(r.lines, line), 0) << c.what << ": no line " << line << "\n" << r.out;
    EXPECT_EQ(names(folderof(restart)), std::set<std::string>{"CGRID.nc"}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(ValidTimes, ForecastTime, testing::ValuesIn(VALIDTIMES),
                         [](const testing::TestParamInfo<ValidTime>& param) { return casename(param.param.what); });

// The sample case's restart, valid at the first cycle when asked to be.
struct RestartTime {
    const char* name;
    const char* option;  // --restart-time, or none
    int status, date, time;
};

const RestartTime RESTARTTIMES[] = {
    {"default", nullptr, 0, 2020184, 0},  // 00 UTC of the day after the met day
    {"the first cycle", "2020070112", 0, 2020183, 120000},
    {"29 February of a leap year", "2020022923", 0, 2020060, 230000},
    {"the last day of a year", "2021123100", 0, 2021365, 0},
    {"29 February of an ordinary year", "2021022912", 2, 0, 0},
    {"hour 24", "2020070124", 2, 0, 0},
    {"a digit short", "202007011", 2, 0, 0},
};

class CmaqcaseRestartTime : public testing::TestWithParam<RestartTime> {};

TEST_P(CmaqcaseRestartTime, WritesTheRestartValidAtTheTimeAsked)
{
    const RestartTime& c = GetParam();
    const std::string root = tempdir("case");
    std::vector<std::string> args = {"--date", "20200701", "--out",  root, "--ncol", "4",
                                     "--nrow", "3",        "--nlay", "2",  "--nrec", "1"};
    if (c.option) args.insert(args.end(), {"--restart-time", c.option});
    const RunResult r = finishprogram(startprogram(CMAQCASE_EXE, args, {}, LIMIT));
    const std::string what = c.option ? c.option : "default";
    ASSERT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    if (c.status != 0) return;
    const std::string restart = root + "/restart/CGRID.nc";
    const std::vector<int> tflag = readintvar(restart, "TFLAG");
    ASSERT_FALSE(tflag.empty()) << what;
    for (size_t i = 0; i < tflag.size(); i += 2) {
        EXPECT_EQ(tflag[i], c.date) << what;
        EXPECT_EQ(tflag[i + 1], c.time) << what;
    }
    EXPECT_EQ(globalint(restart, "SDATE"), c.date) << what;
    EXPECT_EQ(globalint(restart, "STIME"), c.time) << what;
}

INSTANTIATE_TEST_SUITE_P(ForecastTime, CmaqcaseRestartTime, testing::ValuesIn(RESTARTTIMES),
                         [](const testing::TestParamInfo<RestartTime>& param) { return casename(param.param.name); });

// ---------------------------------------------------------------- NO2 and the other bytes

// Where the value of a global int attribute lies in a classic header.
size_t attributevalue(const std::string& bytes, const std::string& name)
{
    // Builds the bytes that precede the value in a classic header: the name's length as a 4-byte
    // big-endian number, the name padded with zeros to a multiple of 4, the type 4 (NC_INT) and
    // the count 1. For SDATE that is 4 + 8 + 8 = 20 bytes. Only the last length byte is set, so
    // the name must be shorter than 256 characters.
    std::string key(4, '\0');
    key[3] = char(name.size());
    // Five letters need (4 - 1) % 4 = 3 zeros; the outer % 4 turns the 4 of a name that already
    // fits into 0.
    key += name + std::string((4 - name.size() % 4) % 4, '\0');
    // The length 8 has to be given, since the constructor would otherwise stop at the first zero
    // byte.
    key += std::string("\0\0\0\x04\0\0\0\x01", 8);
    const size_t at = bytes.find(key);
    // npos is handed back unchanged; adding the key's length to it would wrap round to a small,
    // plausible offset.
    return at == std::string::npos ? at : at + key.size();
}

// The classic format stores integers with the highest byte first, whatever the machine does. 10000
// is 0x2710 and becomes the bytes 00 00 27 10.
std::string bigendian(int v)
{
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char((unsigned(v) >> (24 - 8 * i)) & 0xff);
    return b;
}

// Copies a variable's stored bytes, every record of it, from one file image to another.
void copyextent(const FileLayout& layout, const std::string& var, const std::string& from, std::string& to)
{
    // One layout serves both images, so they must be equally long and laid out alike; the
    // replacement keeps the length of the target and moves nothing behind it.
    for (const VarExtent& v : layout.vars) {
        if (v.name != var) continue;
        const long long records = v.record ? layout.numrecs : 1;
        for (long long t = 0; t < records; ++t) {
            // Records of one variable are not adjacent: each lies recsize bytes after the one
            // before, with the other record variables in between. A variable without the record
            // dimension has a single extent at begin.
            const size_t at = size_t(v.begin + (v.record ? t * layout.recsize : 0));
            to.replace(at, size_t(v.vsize), from, at, size_t(v.vsize));
        }
        return;
    }
    // A misspelt name would otherwise copy nothing and surface later as an unexplained difference
    // in bytes.
    ADD_FAILURE() << "no variable " << var;
}

// Checks the NO2 values first, then builds the file expected from the old bytes and compares it
// whole. A stray write in the header, in another species or in padding therefore shows even though
// no check names it.
TEST(ForecastNo2, RelaxedTowardEachLayersMeanAndNothingElseChanged)
{
    casegen::CaseOptions opt = restartoptions();
    opt.no2factor = 1000.0;  // ppbV: the unit is the restart's own and stays
    const std::string restart = makerestart(opt);
    const std::string before = readbytes(restart);
    const std::vector<float> old = readvar(restart, "NO2");

    const RunResult r = forecast({"1", restart});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<float> now = readvar(restart, "NO2");
    ASSERT_EQ(now.size(), old.size());

    const size_t plane = size_t(opt.ncol) * opt.nrow;
    size_t moved = 0;
    // The flat index runs through the layers of record 0 and then those of record 1, so each layer
    // of each record is held to a mean of its own.
    for (size_t layer = 0; layer < old.size() / plane; ++layer) {
        double sum = 0.0;
        for (size_t i = 0; i < plane; ++i) sum += old[layer * plane + i];
        const double mean = sum / double(plane);
        for (size_t i = layer * plane; i < (layer + 1) * plane; ++i) {
            // One hour takes a tenth of the distance to the mean: with a mean of 20, a value of 30
            // goes to 29 and one of 10 to 11. The mean is that of the old values, not of values
            // already moved.
            const double want = old[i] + 0.1 * (mean - old[i]);
            // The tolerance is relative, since the values are stored as floats, whose rounding
            // error is about 6e-8 of the value.
            ASSERT_NEAR(now[i], want, 1e-6 * std::fabs(want)) << "NO2 value " << i << ", layer mean " << mean;
            moved += now[i] != old[i];
        }
    }
    // A field equal to its own mean would meet the formula without any change; this makes sure the
    // test saw real movement.
    EXPECT_GT(moved, old.size() / 2) << "NO2 hardly moved";

    // The file as it was, with TFLAG and NO2 as written now and the new SDATE
    // and STIME in place: every other byte must be the same.
    const std::string after = readbytes(restart);
    ASSERT_EQ(after.size(), before.size());
    FileLayout layout;
    ASSERT_TRUE(readlayout(restart, layout));
    std::string want = before;
    // NO2 was checked against the formula above and TFLAG has its own test, so their new bytes can
    // be taken over here as they are.
    copyextent(layout, "NO2", after, want);
    copyextent(layout, "TFLAG", after, want);
    const int date = casegen::restartsdate(opt);
    for (const auto& [name, value] : {std::make_pair("SDATE", date), std::make_pair("STIME", 10000)}) {
        const size_t at = attributevalue(before, name);
        ASSERT_NE(at, std::string::npos) << name;
        // The old value must be found at the offset first, which proves that the search hit the
        // attribute and not a chance match. The restart starts at midnight, so STIME goes from 0
        // to 10000 and SDATE keeps its day.
        ASSERT_EQ(before.substr(at, 4), bigendian(name == std::string("SDATE") ? date : 0)) << name;
        want.replace(at, 4, bigendian(value));
    }
    EXPECT_TRUE(after == want) << "bytes other than NO2, TFLAG, SDATE and STIME changed";
}

// ---------------------------------------------------------------- runs under the preloaded library

// The calls that change files in a clean run on a copy of the restart, one
// line each ("<n> <call> <path>").
std::vector<std::string> countcalls(const std::string& templ)
{
    const std::string restart = tempdir("count") + "/CGRID.nc";
    copyfile(templ, restart);
    const faults::Calls calls = faults::countcalls(FAKEFORECAST_EXE, {"1", restart}, {}, folderof(restart));
    EXPECT_EQ(calls.run.status, 0) << calls.run.out << calls.run.err;
    return calls.log;
}

// A run killed just after its undo file is in place, before the restart is touched.
void killafterundo(const std::string& restart)
{
    const std::vector<std::string> log = countcalls(restart);
    // Entry i of the log is call i + 1, so the call after the rename is i + 2: a rename at log[3]
    // is call 4 and the kill goes to call 5. The loop stops at the first match, and 0 means none
    // was found.
    long at = 0;
    for (size_t i = 0; i < log.size() && !at; ++i)
        if (log[i].find(" rename") != std::string::npos && log[i].find(".forecastundo") != std::string::npos)
            at = long(i) + 2;
    ASSERT_GT(at, 0) << "no rename of the undo file among the calls";
    // The number was counted on a copy with the same content and the same arguments, so it names
    // the same call in this run.
    const RunResult r = forecast({"1", restart}, withfault({}, "kill", at));
    ASSERT_EQ(r.signal, SIGKILL);
    ASSERT_TRUE(exists(restart + ".forecastundo"));
}

// ---------------------------------------------------------------- refusals

struct Refusal {
    const char* what;
    std::function<void(const std::string&)> setup;
    std::vector<std::string> args;  // after the restart is put in; empty: "1", restart
    const char* says;
};

const Refusal REFUSALS[] = {
    {"an updater's journal beside it",
     [](const std::string& res) { writebytes(res + ".no2undo", "journal of an interrupted update"); },
     {},
     "has the journal of an interrupted update"},
    {"a second hard link",
     [](const std::string& res) { ASSERT_EQ(link(res.c_str(), (folderof(res) + "/member2.nc").c_str()), 0); },
     {},
     "hard links"},
    {"the undo file of another restart",
     [](const std::string& res) {
         const std::string other = makerestart(restartoptions(), "other");
         killafterundo(other);
         copyfile(other + ".forecastundo", res + ".forecastundo");
     },
     {},
     "undo file %R.forecastundo does not match restart file %R: the undo file was made for another file"},
    {"its undo file, and NO2 changed since the run was killed",
     [](const std::string& res) {
         killafterundo(res);
         putone(res, "NO2", {0, 0, 3, 4}, 0.5);
     },
     {},
     "NO2 value"},
    {"a TFLAG entry that is no date",
     [](const std::string& res) {
         putone(res, "TFLAG", {1, 2, 0}, 2020400);
     },
     {},
     "no date and time"},
    {"a NO2 value that is not a number",
     [](const std::string& res) {
         putone(res, "NO2", {1, 5, 0, 0}, std::nan(""));
     },
     {},
     "not a finite number"},
    {"hours of zero", [](const std::string&) {}, {"0"}, "HOURS must be"},
    {"hours that are not a number", [](const std::string&) {}, {"1h"}, "HOURS must be"},
};

class ForecastRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ForecastRefusal, LeavesTheRestartAndWhatLiesBesideItAsTheyAre)
{
    const Refusal& c = GetParam();
    const std::string restart = makerestart(restartoptions());
    c.setup(restart);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    for (const std::string& name : names(folderof(restart))) before[name] = readbytes(folderof(restart) + "/" + name);

    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"1"} : c.args;
    args.push_back(restart);
    const RunResult r = forecast(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::string says = c.says;
    for (size_t at; (at = says.find("%R")) != std::string::npos;) says.replace(at, 2, restart);
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    std::map<std::string, std::string> after;
    for (const std::string& name : names(folderof(restart))) after[name] = readbytes(folderof(restart) + "/" + name);
    EXPECT_TRUE(after == before) << "the folder of the restart changed";
}

INSTANTIATE_TEST_SUITE_P(Refusals, ForecastRefusal, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal>& param) { return casename(param.param.what); });

// ---------------------------------------------------------------- kills and failed calls

TEST(ForecastFaults, KilledOrFailingAtAnyCallARerunEndsAsAnUninterruptedRun)
{
    // NO2 of a record (573 KB) is larger than the buffer netCDF writes the
    // restart with, so the forecast's write into it can be cut in the middle;
    // NO comes before NO2 in each record and must stay as it is.
    casegen::CaseOptions opt = restartoptions();
    opt.ncol = 80;
    opt.nrow = 64;
    opt.nlay = 28;
    opt.omit = {"O3", "CO", "ASO4J", "NH3"};
    const std::string templ = makerestart(opt, "templ");
    const std::string original = readbytes(templ);
    const std::string refpath = tempdir("ref") + "/CGRID.nc";
    copyfile(templ, refpath);
    ASSERT_EQ(forecast({"1", refpath}).status, 0);
    const std::string reference = readbytes(refpath);
    ASSERT_NE(reference, original);

    const std::vector<std::string> calls = countcalls(templ);
    std::printf("[ counts   ] fakeforecast: %zu calls that change files\n", calls.size());
    ASSERT_GE(calls.size(), 5u) << "too few calls counted for a run that saves, writes and removes";

    for (const char* mode : {"kill", "eio"}) {
        std::string failed;
        for (long n = 1; n <= long(calls.size()); ++n) {
            const std::string restart = tempdir("trial") + "/CGRID.nc";
            copyfile(templ, restart);
            const std::string undo = restart + ".forecastundo";
            std::vector<std::string> p;
            const RunResult r = forecast({"1", restart}, withfault({}, mode, n));
            if (std::string(mode) == "kill" && r.signal != SIGKILL) p.push_back("the run was not killed");
            if (std::string(mode) == "eio") {
                if (r.signal != 0 || (r.status != 0 && r.status != 1))
                    p.push_back("the failing run ended badly: status " + std::to_string(r.status));
                if (r.status == 1 && std::count(r.err.begin(), r.err.end(), '\n') != 1)
                    p.push_back("the failing run did not say why in one line: " + r.err);
                if (r.status == 0 && (readbytes(restart) != reference || exists(undo)))
                    p.push_back("the failing run reported success without the forecast in place");
            }
            const bool undone = exists(undo);
            const std::string left = readbytes(restart);
            if (!undone && left != original && left != reference)
                p.push_back("a changed restart without an undo file beside it");

            const RunResult again = forecast({"1", restart});
            if (again.status != 0) p.push_back("the re-run failed: " + again.err);
            const bool said =
                findline(again.lines, "restart file restored from the undo file of an interrupted run " + undo) >= 0;
            if (said != undone)
                p.push_back(undone ? "the re-run did not say it restored" : "the re-run restored nothing");
            if (readbytes(restart) != reference) p.push_back("the re-run does not end as the uninterrupted run");
            if (names(folderof(restart)) != std::set<std::string>{"CGRID.nc"})
                p.push_back("files left beside the restart");
            if (p.empty()) continue;
            failed += std::string("  ") + mode + " at " + calls[n - 1] + "\n";
            for (const std::string& why : p) failed += "    " + why + "\n";
        }
        std::printf("[ sweep    ] fakeforecast, %s: %zu points\n", mode, calls.size());
        EXPECT_EQ(failed, "") << mode;
    }
}

// The cycle runner's FORECAST_RECOVER for the stand-in: after a kill at any
// call, --recover leaves the restart as it was before the forecast, or says
// there is nothing to put back and leaves it as it is.
TEST(ForecastFaults, RecoverPutsTheRestartBackAsItWasBeforeTheForecastCutShort)
{
    const std::string templ = makerestart(restartoptions(), "templ");
    const std::string original = readbytes(templ);
    const std::vector<std::string> calls = countcalls(templ);
    ASSERT_GE(calls.size(), 5u);
    std::string failed;
    long putback = 0;
    for (long n = 1; n <= long(calls.size()); ++n) {
        const std::string restart = tempdir("recover") + "/CGRID.nc";
        copyfile(templ, restart);
        const std::string undo = restart + ".forecastundo";
        const RunResult killed = forecast({"1", restart}, withfault({}, "kill", n));
        const bool undone = exists(undo);
        const std::string left = readbytes(restart);
        const RunResult r = forecast({"--recover", restart});
        std::vector<std::string> p;
        if (killed.signal != SIGKILL) p.push_back("the run was not killed");
        if (r.status != 0) p.push_back("--recover failed: " + r.err);
        const std::string said = undone ? "restart file put back from the undo file of an interrupted run " + undo
                                        : "nothing to put back: no undo file " + undo;
        if (findline(r.lines, said) < 0) p.push_back("--recover did not say: " + said);
        if (readbytes(restart) != (undone ? original : left)) p.push_back("the restart is not as it should be");
        if (names(folderof(restart)) != std::set<std::string>{"CGRID.nc"}) p.push_back("files left beside it");
        putback += undone ? 1 : 0;
        if (p.empty()) continue;
        failed += "  kill at " + calls[n - 1] + "\n";
        for (const std::string& why : p) failed += "    " + why + "\n";
    }
    EXPECT_EQ(failed, "");
    EXPECT_GT(putback, 0) << "no kill left an undo file to put back";
}

}  // namespace
