// A whole analysis cycle on the sample case: the converter writes the first
// guess, the stand-in for GSI turns it into an analysis, and each updater
// edition writes the increment and updates the restart file.

#include <netcdf.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

// A full NO2 slab is 44 * 187 * 187 = 1538636 values.
const size_t NCOL = 187, NROW = 187, NLAY = 44;

// What differs between the editions: the program to run, the name of the environment variable that
// tells it where the analysis lies, and how that value is joined to the date.
struct Updater {
    const char* program;
    const char* gsivar;
    bool slashbeforedate;  // the analysis lies in <value>/<date>/sigf00 rather than <value><date>/sigf00
};

class Cycle : public testing::TestWithParam<Updater> {};

TEST_P(Cycle, RestartReceivesTheAnalysisAndKeepsEverythingElse)
{
    const Updater u = GetParam();
    const std::string root = tempdir("cycle");
    casegen::CaseOptions opt;
    opt.hours = {6};
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const std::string restart = root + "/restart/CGRID.nc";
    const std::string original = root + "/CGRID.orig";
    copyfile(restart, original);

    // Converter, as the cycle script runs it.
    const std::string gsiout = root + "/gsiout";
    const Env convenv = converterenv({root, gsiout, casegen::metfiledate(opt), "06"});
    const RunResult conv = runprogram(PELGRANE2020_EXE, {"2020070106"}, convenv);
    ASSERT_EQ(conv.status, 0) << conv.err;
    const std::string firstguess = gsiout + "/cmaq_d01_2020-07-01_06:00:00";
    ASSERT_TRUE(exists(firstguess));
    EXPECT_TRUE(readbytes(restart) == readbytes(original)) << "the converter only reads the restart";

    // The stand-in for GSI writes its analysis where the updater looks for it.
    const std::string date = "2020070106";
    const std::string analysisdir = gsiout + "/" + date;
    mkdir(analysisdir.c_str(), 0777);
    const std::string sigf00 = analysisdir + "/sigf00";
    const RunResult gsi = runprogram(FAKEGSI_EXE, {firstguess, sigf00}, {});
    ASSERT_EQ(gsi.status, 0) << gsi.err;

    const std::string diffdir = root + "/diff";
    mkdir(diffdir.c_str(), 0777);
    Env env = updaterenv({restart, date, diffdir});
    env[u.gsivar] = u.slashbeforedate ? gsiout : gsiout + "/";
    const RunResult upd = runprogram(u.program, {}, env);
    ASSERT_EQ(upd.status, 0) << upd.err;
    EXPECT_TRUE(inorder(upd.lines, {"open cmaq sigf00 for update", sigf00, "nc 187 187 44", "find no2new ", "no2diff ",
                                    "cmaqdiff " + diffdir + "/incno2." + date, "no2diff ", "no2new "}));
    EXPECT_EQ(findline(upd.lines, "error"), -1);

    const auto background = readslab(original, "NO2", {0, 0, 0, 0}, {1, NLAY, NROW, NCOL});
    const auto analysis = readvar(sigf00, "NO2");
    const auto updated = readslab(restart, "NO2", {0, 0, 0, 0}, {1, NLAY, NROW, NCOL});
    const auto increment = readvar(diffdir + "/incno2." + date, "INCNO2");
    ASSERT_EQ(analysis.size(), background.size());
    EXPECT_EQ(updated, analysis) << "the sample restart holds ppmV";
    ASSERT_EQ(increment.size(), analysis.size());
    size_t changed = 0;
    for (size_t i = 0; i < analysis.size(); ++i) {
        ASSERT_EQ(increment[i], analysis[i] - background[i]) << i;
        changed += increment[i] != 0.0f;
    }
    EXPECT_GT(changed, analysis.size() / 100) << "the stand-in changes NO2 over a good part of the grid";

    // Putting the background back must give the original file, byte for byte.
    int ncid, varid;
    ASSERT_EQ(nc_open(restart.c_str(), NC_WRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "NO2", &varid), NC_NOERR);
    const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, NLAY, NROW, NCOL};
    ASSERT_EQ(nc_put_vara_float(ncid, varid, start, count, background.data()), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
    EXPECT_TRUE(readbytes(restart) == readbytes(original));
}

INSTANTIATE_TEST_SUITE_P(BothUpdaters, Cycle,
                         testing::Values(Updater{TAMSEL_EXE, "GSIDIR", false}, Updater{TAMSEL2_EXE, "GSIOUT", true}),
                         [](const testing::TestParamInfo<Updater>& param) {
                             return std::string(param.param.slashbeforedate ? "tamsel2" : "tamsel");
                         });

}  // namespace
