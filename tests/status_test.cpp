// Every kind of stop of the converter and the updater, with the exit status it
// gives without CMAQGSI_STRICT, with CMAQGSI_STRICT=1 and with any other value;
// the lines printed are the same in every mode.

#include <netcdf.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

// The cycle of the runs below unless a row passes its own arguments. It also names the folder
// under gsi that holds the analysis, so the updater's GSIDATE and that folder must agree.
const char* const DATE = "2020070112";

// All that one run needs. A row's setup prepares the files and returns this, and the test may
// still add CMAQGSI_STRICT to the environment before handing it to runprogram.
struct Invocation {
    std::string program;
    std::vector<std::string> args;
    Env env;
};

// Missing parents are created too, and a folder that is already there is no error, so setups may
// call this repeatedly.
void makedirs(const std::string& dir) { std::filesystem::create_directories(dir); }

// The converter built for a 23 by 17 by 6 grid, on a case of that size that
// every converter row shares (it is only read): made once per CTest run.
const std::string& smallroot()
{
    // The static is filled on the first call and reused by the rows that follow in the same
    // process. A row that needs a different input writes it under its own folder and points one
    // variable there, because a change to the shared case would reach the other rows.
    static const std::string root = sharedcase(
        "status-23x17x6", [](const std::string& dir) { EXPECT_EQ(casegen::writecase(dir, smalloptions(), false), 0); });
    return root;
}

// The folder of the cycle's day below a met or grid root, where the converter rows put their
// replacement files.
std::string dated(const std::string& dir) { return dir + "/2020/07/01"; }

// Leaving out args passes the usual cycle time, whereas an explicit {} starts the program with no
// argument at all.
Invocation converter(const std::string& dir, const Env& change = {}, const std::vector<std::string>& args = {DATE})
{
    // Inputs come from the shared case, but output goes below the row's own folder. The row's
    // changes are applied last, so they override these defaults.
    const std::string root = smallroot();
    return {SMALL_EXE, args, changed(converterenv({root, dir + "/out"}), change)};
}

// The updater's analysis grid; its restart file has two layers more.
const int NX = 7, NY = 5, NZ = 4;

// The updater case's restart file (NO2 in ppmV), written into dir.
void restart(const std::string& dir, const std::set<std::string>& omit = {})
{
    // The restart gets 7 by 5 cells in 4 + 2 = 6 layers. Calling this again on the same folder is
    // how a row replaces the restart after the other files have been made.
    casegen::CaseOptions opt;
    opt.ncol = NX;
    opt.nrow = NY;
    opt.nlay = NZ + 2;
    opt.omit = omit;
    EXPECT_EQ(casegen::writerestart(dir + "/CGRID.nc", opt), 0);
}

// The updater case's analysis with the given NO2 (ppmV), written into dir;
// `omit` leaves names out of it.
void analysis(const std::string& dir, const std::vector<float>& no2, const std::set<std::string>& omit = {})
{
    // The path ends in the cycle and sigf00, matching the GSIDIR and GSIDATE that updater passes.
    // The values go on as a bare pointer, so no2 must hold 7 * 5 * 4 = 140 numbers.
    makedirs(dir + "/gsi/" + DATE);
    EXPECT_EQ(casegen::writeanalysis(dir + "/gsi/" + DATE + "/sigf00", NX, NY, NZ, no2.data(), nullptr, nullptr, omit),
              0);
}

// The updater on an analysis whose NO2 is the background times 1 + scale.
Invocation updater(const std::string& dir, float scale, const Env& change = {}, const std::set<std::string>& omit = {})
{
    // The restart has to exist first, because the analysis is derived from the NO2 read back from
    // it. Rows that want a damaged restart or analysis therefore overwrite it after this function
    // returns.
    restart(dir);
    // Only the first 4 of the restart's 6 layers are read, since the analysis has no more.
    std::vector<float> no2 = readslab(dir + "/CGRID.nc", "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX});
    // A scale of 0.2 raises each value by a fifth, while 0 leaves analysis and background equal,
    // which gives the row with nothing to do.
    for (float& v : no2) v *= 1.0f + scale;
    analysis(dir, no2, omit);
    makedirs(dir + "/diff");
    const Env env = updaterenv({dir + "/CGRID.nc", DATE, dir + "/diff", dir + "/gsi/"});
    // The first edition is the default; a row for the second replaces the program in the returned
    // value.
    return {TAMSEL_EXE, {}, changed(env, change)};
}

// Replaces the restart's NO2 by an integer variable holding 100 (ppbV)
// everywhere: values written back that are not whole numbers read back changed.
void integerrestart(const std::string& dir)
{
    // netCDF cannot change the type of an existing variable, so the restart is written without NO2
    // and the variable is then defined anew as integer.
    restart(dir, {"NO2"});
    int ncid, dims[4], varid;
    ASSERT_EQ(nc_open((dir + "/CGRID.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
    // A variable can be added only in define mode, and nc_enddef must end that mode before the
    // values are written.
    ASSERT_EQ(nc_redef(ncid), NC_NOERR);
    const char* names[4] = {"TSTEP", "LAY", "ROW", "COL"};
    // The dimensions are found by name but kept in the order time, layer, row, column, which start
    // and count below follow.
    for (int d = 0; d < 4; ++d) ASSERT_EQ(nc_inq_dimid(ncid, names[d], &dims[d]), NC_NOERR);
    ASSERT_EQ(nc_def_var(ncid, "NO2", NC_INT, 4, dims, &varid), NC_NOERR);
    ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
    // One value for each cell of the full restart: 6 * 5 * 7 = 210.
    const std::vector<int> ppbv((NZ + 2) * NY * NX, 100);
    const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, NZ + 2, NY, NX};
    ASSERT_EQ(nc_put_vara_int(ncid, varid, start, count, ppbv.data()), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// One row of the table. The setup runs once for each of the three modes, so it must give the same
// files and the same invocation each time it is called on an empty folder.
struct Stop {
    const char* name;
    std::function<Invocation(const std::string& dir)> setup;  // writes what the run needs into an empty dir
    std::vector<std::string> lines;  // in this order; without `err`, the last is the last line printed
    const char* err;                 // standard error holds this; empty: standard error stays empty
    int plain;                       // exit status without CMAQGSI_STRICT, and with a value other than "1"
    int strict;                      // exit status with CMAQGSI_STRICT=1
};

// "/tmp/" has 5 characters and the tail 260, which makes the 265 that the GSIOUT row expects to
// see reported.
const std::string TOOLONG = "/tmp/" + std::string(260, 'x');

// Three patterns of status occur. Good runs give 0 in both modes; a value that is not an integer
// gives 2 and a failed write gives 1 in both; the other stops give 0 normally and 1 under
// CMAQGSI_STRICT=1. A new row must state both.
const Stop STOPS[] = {
    // The converter.
    {"converter: good run",
     [](const std::string& d) { return converter(d); },
     {"find nc 23 17", "iret 0 nlay 6", "did it", "no2 "},
     "",
     0,
     0},
    {"converter: month 13",
     [](const std::string& d) { return converter(d, {}, {"2020130112"}); },
     {"yr 2020 mon 13 day 1"},
     "cycle time 2020130112 is not YYYYMMDDHH: month 13",
     0,
     1},
    {"converter: hour forgotten",
     [](const std::string& d) { return converter(d, {}, {"20200701"}); },
     {"yr 20 mon 20 day 7"},
     "cycle time 20200701 is not YYYYMMDDHH: month 20",
     0,
     1},
    {"converter: no cycle time",
     [](const std::string& d) { return converter(d, {}, {}); },
     {"CALENDR: invalid base month input: 0"},
     "no cycle time given",
     0,
     1},
    {"converter: cycle time not an integer",
     [](const std::string& d) { return converter(d, {}, {"2020x70112"}); },
     {"cymdh 2020x70112"},
     "cycle time argument",
     2,
     2},
    {"converter: ITIME not an integer",
     [](const std::string& d) {
         return converter(d, {{"ITIME", "noon"}});
     },
     {"ctime noon"},
     "ITIME",
     2,
     2},
    {"converter: ITIME unset",
     [](const std::string& d) {
         return converter(d, {{"ITIME", ""}});
     },
     {"no ITIME"},
     "",
     0,
     1},
    {"converter: METDIR unset",
     [](const std::string& d) {
         return converter(d, {{"METDIR", ""}});
     },
     {"no METDIR env var, STOPPING"},
     "",
     0,
     1},
    {"converter: CMAQRESTART unset",
     [](const std::string& d) {
         return converter(d, {{"CMAQRESTART", ""}});
     },
     {"no CMAQRESTART env var, STOPPING"},
     "",
     0,
     1},
    {"converter: GSIOUT too long",
     [](const std::string& d) {
         return converter(d, {{"GSIOUT", TOOLONG}});
     },
     {"GSIOUT is too long: 265 characters"},
     "",
     0,
     1},
    {"converter: grid file missing",
     [](const std::string& d) {
         return converter(d, {{"PATHGRID", "/nonexistent"}});
     },
     {"/nonexistent/2020/07/01/GRIDCRO2D_20200701.nc4 does not exist"},
     "",
     0,
     1},
    {"converter: grid of another size",
     [](const std::string& d) {
         // Only the grid file is one column narrower, 22 against 23. Met and restart still come
         // from the shared case, so the run stops on the size of the grid alone.
         casegen::CaseOptions opt = smalloptions();
         opt.ncol = 22;
         makedirs(dated(d));
         EXPECT_EQ(casegen::writegrid(dated(d) + "/GRIDCRO2D_20200701.nc4", opt), 0);
         return converter(d, {{"PATHGRID", d}});
     },
     {"dimensions dont match surfile col 23 22"},
     "",
     0,
     1},
    {"converter: surface met file missing",
     [](const std::string& d) {
         // The row's folder is empty, so neither met file is found and the surface file is the
         // first to be missed.
         return converter(d, {{"METDIR", d}});
     },
     {"error reading sur file ", "error close"},
     "",
     0,
     1},
    {"converter: 3-D met file missing",
     [](const std::string& d) {
         makedirs(dated(d));
         // The surface file has to be in place, or the run would stop there and not reach the 3-D
         // file that this row is about.
         copyfile(dated(smallroot() + "/met") + "/METCRO2D_20200701.nc4", dated(d) + "/METCRO2D_20200701.nc4");
         return converter(d, {{"METDIR", d}});
     },
     {"error reading pres file ", "error getting pres id file ", "NetCDF: Not a valid ID"},
     "",
     0,
     1},
    {"converter: 3-D met record never written",
     [](const std::string& d) {
         casegen::CaseOptions opt = smalloptions();
         // Hour 12 is the cycle's and is left out, so its record exists between two written ones
         // but holds no data of its own.
         opt.hours = {11, 13};
         makedirs(dated(d));
         copyfile(dated(smallroot() + "/met") + "/METCRO2D_20200701.nc4", dated(d) + "/METCRO2D_20200701.nc4");
         EXPECT_EQ(casegen::writemet3d(dated(d) + "/METCRO3D_20200701.nc4", opt), 0);
         return converter(d, {{"METDIR", d}});
     },
     {"psfc ", "sdate ", "met input refused: "},
     "met input refused: ",
     0,
     1},
    {"converter: restart file missing",
     [](const std::string& d) {
         return converter(d, {{"CMAQRESTART", d + "/CGRID.nc"}});
     },
     {"open no2 file ", "file missing "},
     "",
     0,
     1},
    {"converter: restart without NO2",
     [](const std::string& d) {
         casegen::CaseOptions opt = smalloptions();
         opt.omit = {"NO2"};
         EXPECT_EQ(casegen::writerestart(d + "/CGRID.nc", opt), 0);
         return converter(d, {{"CMAQRESTART", d + "/CGRID.nc"}});
     },
     {"error getting NO2 id met file ", "NetCDF: Variable not found"},
     "",
     0,
     1},
    {"converter: restart dated beyond its year",
     [](const std::string& d) {
         casegen::CaseOptions opt = smalloptions();
         // Day 366 of 2021, a year with 365 days.
         opt.resdate = 2021366;
         EXPECT_EQ(casegen::writerestart(d + "/CGRID.nc", opt), 0);
         return converter(d, {{"CMAQRESTART", d + "/CGRID.nc"}});
     },
     {"itflagno2 2021366 0", "error day 1 jul 366 yr 2021"},
     "",
     0,
     1},
    {"converter: first-guess file cannot be created",
     [](const std::string& d) {
         // An ordinary file stands where the output path needs a folder, so creating anything
         // beneath it fails with "Not a directory". What the file contains does not matter.
         copyfile(smallroot() + "/restart/CGRID.nc", d + "/file");
         return converter(d, {{"GSIOUT", d + "/file/out"}});
     },
     {"create ", "error open filen", "Not a directory"},
     "",
     0,
     1},
    {"converter: first-guess write fails",
     [](const std::string& d) {
         // The program is started through a shell that limits the size of files it may write. Its
         // path travels in PROGRAM, so the command needs no quoting of it.
         Invocation run = converter(d);
         run.env["PROGRAM"] = run.program;
         run.program = "/bin/sh";
         // Going over the limit raises XFSZ, which would kill the process. The trap ignores it,
         // and exec passes that on, so the write itself fails with "File too large". Because exec
         // replaces the shell, the status seen is the program's own.
         run.args = {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$PROGRAM\" 2020070112"};
         return run;
     },
     {"create "},
     "File too large",
     1,
     1},

    // The updater.
    {"updater: good run",
     [](const std::string& d) { return updater(d, 0.2f); },
     {"no2diff ", "cmaqdiff ", "no2diff ", "no2new "},
     "",
     0,
     0},
    {"updater: nothing to do",
     [](const std::string& d) { return updater(d, 0.0f); },
     {"find no2new ", "no2diff 0 0 no2new "},
     "",
     0,
     0},
    {"updater: analysis without a number",
     [](const std::string& d) {
         const Invocation run = updater(d, 0.2f);
         // This overwrites the good analysis that updater has just written, so the order of the
         // two calls matters.
         analysis(d, std::vector<float>(NX * NY * NZ, NAN));
         return run;
     },
     {"find no2new nan nan", "analysis "},
     "",
     0,
     1},
    {"updater: GSIDATE unset",
     [](const std::string& d) {
         return updater(d, 0.2f, {{"GSIDATE", ""}});
     },
     {"cmaqres ", "gsidate "},
     "tamsel: GSIDATE is not set",
     0,
     1},
    {"updater: CMAQRESTART unset",
     [](const std::string& d) {
         return updater(d, 0.2f, {{"CMAQRESTART", ""}});
     },
     {"cmaqres ", "gsidate 2020070112"},
     "tamsel: CMAQRESTART is not set",
     0,
     1},
    {"updater: CMAQGSIDIFFDIR unset",
     [](const std::string& d) {
         return updater(d, 0.2f, {{"CMAQGSIDIFFDIR", ""}});
     },
     {"cmaqdiffdir "},
     "tamsel: CMAQGSIDIFFDIR is not set",
     0,
     1},
    {"updater: GSIDIR unset",
     [](const std::string& d) {
         return updater(d, 0.2f, {{"GSIDIR", ""}});
     },
     {"gsidir "},
     "tamsel: GSIDIR is not set",
     0,
     1},
    {"updater (second edition): GSIOUT unset",
     [](const std::string& d) {
         Invocation run = updater(d, 0.2f);
         // Files and environment are those of the first edition's rows, which give the analysis
         // folder as GSIDIR. The second edition is expected to ask for GSIOUT instead.
         run.program = TAMSEL2_EXE;
         return run;
     },
     {"gsiout "},
     "tamsel2: GSIOUT is not set",
     0,
     1},
    {"updater: restart file missing",
     [](const std::string& d) {
         // A valid CGRID.nc still lies in the folder; the variable just names another file that
         // was not made.
         return updater(d, 0.2f, {{"CMAQRESTART", d + "/none.nc"}});
     },
     {"restart file missing"},
     "",
     0,
     1},
    {"updater: analysis missing",
     [](const std::string& d) {
         return updater(d, 0.2f, {{"GSIDIR", d + "/nowhere/"}});
     },
     {"error oopen sigf00", "No such file or directory"},
     "",
     0,
     1},
    {"updater: analysis without NO2",
     [](const std::string& d) { return updater(d, 0.2f, {}, {"NO2"}); },
     {"find no2new ", "cant get no2new"},
     "",
     0,
     1},
    {"updater: restart without NO2",
     [](const std::string& d) {
         const Invocation run = updater(d, 0.2f);
         // The restart is replaced only now, because updater had to read NO2 from it to build the
         // analysis.
         restart(d, {"NO2"});
         return run;
     },
     {"error inq varid ncidres ", "NetCDF: Variable not found"},
     "",
     0,
     1},
    {"updater: increment file cannot be created",
     [](const std::string& d) {
         // updater made the diff folder, but this one does not exist, so the increment file has no
         // place to go.
         return updater(d, 0.2f, {{"CMAQGSIDIFFDIR", d + "/nowhere"}});
     },
     {"cmaqdiff ", "cant put alat ", "NetCDF: Not a valid ID"},
     "",
     0,
     1},
    // A restart NO2 of integers once made the read-back differ; it is now refused before anything is written.
    {"updater: restart NO2 not float",
     [](const std::string& d) {
         const Invocation run = updater(d, 0.2f);
         // As with the row lacking NO2, the float restart must serve for the analysis before the
         // integer one takes its place.
         integerrestart(d);
         return run;
     },
     {"open ncidres ", "restart file "},
     "",
     0,
     1},
};

class ExitStatus : public testing::TestWithParam<Stop> {};

TEST_P(ExitStatus, EveryStopGivesItsStatusInEachModeAndPrintsTheSameLines)
{
    const Stop& s = GetParam();
    const std::string dir = tempdir("stop");
    std::vector<RunResult> runs;
    // The order fixes the indexes used below: runs[0] is unset, runs[1] is strict, runs[2] has a
    // value that must count as not strict.
    for (const char* strict : {"", "1", "yes"}) {
        // Each mode runs in the same place, on the same files.
        std::filesystem::remove_all(dir);
        // A fresh folder drops whatever the previous mode wrote, and keeping its path the same
        // keeps printed paths equal, which the comparison of outputs between modes relies on.
        makedirs(dir);
        Invocation run = s.setup(dir);
        // For the empty string the variable is not added at all, so the first mode tests it as
        // truly absent.
        if (*strict) run.env["CMAQGSI_STRICT"] = strict;
        runs.push_back(runprogram(run.program, run.args, run.env));
    }
    EXPECT_EQ(runs[0].status, s.plain) << s.name << ", CMAQGSI_STRICT unset";
    EXPECT_EQ(runs[1].status, s.strict) << s.name << ", CMAQGSI_STRICT=1";
    EXPECT_EQ(runs[2].status, s.plain) << s.name << ", CMAQGSI_STRICT=yes";
    // Lines and error text are checked for the first mode only; the loop at the end carries the
    // result over to the others by requiring equal output.
    EXPECT_TRUE(inorder(runs[0].lines, s.lines)) << s.name;
    // A row without error text must leave standard error empty, and its last expected line must
    // begin the last line printed. The rfind from position 0 tests for that beginning, so rows may
    // leave off paths and numbers. The list of lines must not be empty.
    if (*s.err == '\0') {
        EXPECT_EQ(runs[0].err, "") << s.name;
        ASSERT_FALSE(runs[0].lines.empty()) << s.name;
        EXPECT_EQ(runs[0].lines.back().rfind(s.lines.back(), 0), 0u) << s.name << ": " << runs[0].lines.back();
    } else {
        EXPECT_NE(runs[0].err.find(s.err), std::string::npos) << s.name << ": " << runs[0].err;
    }
    for (size_t m = 1; m < runs.size(); ++m) {
        EXPECT_EQ(runs[m].out, runs[0].out) << s.name << ": standard output differs in mode " << m;
        EXPECT_EQ(runs[m].err, runs[0].err) << s.name << ": standard error differs in mode " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, ExitStatus, testing::ValuesIn(STOPS),
                         [](const testing::TestParamInfo<Stop>& param) { return casename(param.param.name); });

// The commit the build came from, as git tells it here; empty when git cannot.
std::string buildcommit()
{
    // This stays empty if git cannot be started or prints nothing, and the caller then skips the
    // comparison.
    std::string head;
    if (std::FILE* git = popen("git -C '" SOURCE_DIR "' rev-parse --short=12 HEAD 2>/dev/null", "r")) {
        char buf[64] = "";
        if (std::fgets(buf, sizeof buf, git)) head = buf;
        pclose(git);
        while (!head.empty() && head.back() == '\n') head.pop_back();
    }
    return head;
}

// One program with its expected answers. A grid that is not null also marks the program as a
// converter, which decides how many arguments it accepts.
struct Program {
    const char* exe;
    const char* name;
    std::vector<std::string> env;  // every variable the program reads
    const char* grid;              // the second line of --version: the converter's grid; none for others
};

// Shared by both converter rows. It has to stand above PROGRAMS, which copies it while globals are
// initialised in the order they are written.
const std::vector<std::string> CONVERTERENV = {"METFILEDATE", "METDIR", "PATHGRID",       "CMAQRESTART",
                                               "GSIOUT",      "ITIME",  "CMAQGSI_STRICT", "CMAQGSI_NOLOCK"};

// The two updaters read the same variables except one: the first takes GSIDIR, the second GSIOUT.
const Program PROGRAMS[] = {
    {PELGRANE2020_EXE, "pelgrane2020", CONVERTERENV, CONVERTER_GRID},
    {PELGRANE_EXE, "pelgrane", CONVERTERENV, CONVERTER_GRID},
    {TAMSEL_EXE,
     "tamsel",
     {"CMAQRESTART", "GSIDATE", "CMAQGSIDIFFDIR", "GSIDIR", "CMAQGSI_STRICT", "CMAQGSI_NOLOCK"},
     nullptr},
    {TAMSEL2_EXE,
     "tamsel2",
     {"CMAQRESTART", "GSIDATE", "CMAQGSIDIFFDIR", "GSIOUT", "CMAQGSI_STRICT", "CMAQGSI_NOLOCK"},
     nullptr},
};

class Options : public testing::TestWithParam<Program> {};

TEST_P(Options, EveryProgramAnswersHelpAndVersionAndNoOptionIsTakenForAValue)
{
    const std::string head = buildcommit();
    const Program& p = GetParam();
    SCOPED_TRACE(p.name);
    const std::string dir = tempdir("options");
    // The output variables point into the temporary folder, so a converter that started work by
    // mistake would leave a trace there for the checks on dir + "/out".
    const std::map<std::string, std::string> env = {{"GSIOUT", dir + "/out"}, {"CMAQGSIDIFFDIR", dir}};
    const RunResult help = runprogram(p.exe, {"--help"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + p.name, 0), 0u) << help.out;
    // Two blanks before the name and one after it demand an entry of its own in the list, so a
    // name that is only part of a longer one does not count.
    for (const std::string& var : p.env) EXPECT_NE(help.out.find("  " + var + " "), std::string::npos) << var;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_NE(help.out.find("Example"), std::string::npos);

    const RunResult version = runprogram(p.exe, {"--version"}, env);
    EXPECT_EQ(version.status, 0);
    // The count is asserted, not just expected, because lines[0] and lines[1] are read next.
    ASSERT_EQ(version.lines.size(), p.grid ? 2u : 1u) << version.out;
    if (p.grid) EXPECT_EQ(version.lines[1], p.grid);
    const std::string said = std::string(p.name) + " 1.0.0 (commit ";
    EXPECT_EQ(version.lines[0].rfind(said, 0), 0u) << version.lines[0];
    if (!head.empty()) {
        // Only as many characters as git gave are compared, so further text may follow the commit.
        EXPECT_EQ(version.lines[0].compare(said.size(), head.size(), head), 0) << version.lines[0];
    }

    // An option never becomes a cycle time, and nothing is written.
    const RunResult other = runprogram(p.exe, {"--hour", "12"}, env);
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, std::string(p.name) + ": unknown option --hour (see " + p.name + " --help)\n");
    EXPECT_FALSE(exists(dir + "/out"));

    // -h is --help; a short option or an argument the program does not take is refused alike.
    EXPECT_EQ(runprogram(p.exe, {"-h"}, env).out, help.out);
    const bool converter = p.grid != nullptr;
    // The converter takes one cycle time, so it needs a second argument before one is too many; an
    // updater takes none, so the first is already refused.
    const std::vector<std::string> extra =
        converter ? std::vector<std::string>{"2020070112", "extra"} : std::vector<std::string>{"extra"};
    // The offending word is last in both lists, which lets args.back() choose the expected
    // message.
    for (const auto& args : {std::vector<std::string>{"-x"}, extra}) {
        const RunResult refused = runprogram(p.exe, args, env);
        EXPECT_EQ(refused.status, 2) << args.back();
        EXPECT_EQ(refused.out, "");
        const std::string what = args.back() == "-x" ? ": unknown option -x" : ": unexpected argument extra";
        EXPECT_EQ(refused.err, std::string(p.name) + what + " (see " + p.name + " --help)\n");
    }
    EXPECT_FALSE(exists(dir + "/out"));
}

INSTANTIATE_TEST_SUITE_P(Programs, Options, testing::ValuesIn(PROGRAMS),
                         [](const testing::TestParamInfo<Program>& param) { return casename(param.param.name); });

// The tools a first experiment runs answer alike.
struct Tool {
    const char* exe;
    const char* name;
};

// These names are what --help and --version must print when a tool is started by its build path.
const Tool TOOLS[] = {{CMAQCASE_EXE, "cmaqcase"},
                      {FAKEGSI_EXE, "fakegsi"},
                      {FAKEFORECAST_EXE, "fakeforecast"},
                      {FAKEENSEMBLE_EXE, "fakeensemble"}};

class ToolOptions : public testing::TestWithParam<Tool> {};

TEST_P(ToolOptions, TheToolsOfAFirstExperimentAnswerHelpAndVersion)
{
    const Tool& t = GetParam();
    SCOPED_TRACE(t.name);
    const RunResult help = runprogram(t.exe, {"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + t.name, 0), 0u) << help.out;
    const RunResult version = runprogram(t.exe, {"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(std::string(t.name) + " 1.0.0 (commit ", 0), 0u) << version.out;

    // Under its installed name it tells that name, in its help and in its refusals, and
    // refuses what it does not take: -h is --help.
    const std::string installed = "cmaqgsi-" + std::string(t.name).substr(std::string(t.name) == "cmaqcase" ? 4 : 0);
    // The installed name is cmaqgsi- plus the tool's name, with cmaqcase losing its first four
    // letters: cmaqcase becomes cmaqgsi-case, fakegsi becomes cmaqgsi-fakegsi.
    const std::string link = tempdir("toolname") + "/" + installed;
    // A link runs the same executable under the other name. The call fails if the name is already
    // taken, hence the temporary folder.
    ASSERT_EQ(symlink(t.exe, link.c_str()), 0);
    const RunResult shorthelp = runprogram(link, {"-h"}, {});
    EXPECT_EQ(shorthelp.status, 0);
    // The blank after the name makes sure that it ends there and is not the start of a longer one.
    EXPECT_EQ(shorthelp.out.rfind("usage: " + installed + " ", 0), 0u) << shorthelp.out;
    // A placeholder still visible here would mean that the help text was printed without the name
    // filled in.
    EXPECT_EQ(shorthelp.out.find("{program}"), std::string::npos) << shorthelp.out;
    const RunResult unknown = runprogram(link, {"--bogus", "x"}, {});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind(installed + ": unknown option --bogus", 0), 0u) << unknown.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolOptions, testing::ValuesIn(TOOLS),
                         [](const testing::TestParamInfo<Tool>& param) { return casename(param.param.name); });

}  // namespace
