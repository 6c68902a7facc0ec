// The converters run on generated CMAQ cases: their lines on standard output,
// their exit status and the first-guess file they write.

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

// Sizes the expectations are built on. The echoed lines and failure texts below repeat 187 and 44
// as literals, so a change here has to be carried into those strings as well.
const int NCOL = 187, NROW = 187, NLAY = 44;
// Cells in one layer, 187 * 187 = 34969. Fields read as flat vectors are indexed layer * N2 + row
// * NCOL + column, all counted from 0.
const long N2 = long(NCOL) * NROW;

// The shared good case: met day 2020-07-01, data in the records around noon.
std::string root;
// Starts from the generator's defaults and gets its hours in SetUpTestSuite. The faulty cases are
// copies of it with a single change, so they differ from the good case just where the test means
// them to.
casegen::CaseOptions goodcase;
// The run of the newer edition on it, for cycle 2020070112.
RunResult goodrun;
// Serves as the reference as well as the subject: the other edition, the carried date and the
// restart units are judged against this file.
std::string goodfile;

// The year/month/day tree the newer edition searches below METDIR and PATHGRID, fixed to the met
// day of the shared case.
std::string dated(const std::string& dir) { return dir + "/2020/07/01"; }

// Reads the global root at the moment of the call, so root has to be set first; otherwise the
// input paths would not lead to the shared case.
Env baseenv(const std::string& out) { return converterenv({root, out}); }

// A failed ASSERT returns from this helper alone: the test is marked as failed but the caller
// carries on. symlink makes no parent directories, so those must exist beforehand.
void symlinkto(const std::string& target, const std::string& link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// Makes a directory with its parents, one prefix per turn. For "/tmp/a" the search starts at index
// 1, past the leading slash, finds the slash at 4 and makes "/tmp"; the next search finds none, so
// the whole path is made and the loop ends.
void makedirs(const std::string& dir)
{
    std::string path;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t next = dir.find('/', at + 1);
        path = dir.substr(0, next);
        // The result is ignored on purpose of the loop: leading parts such as /tmp normally exist
        // already and mkdir then fails with EEXIST. A real failure shows up later, when a file or
        // link is created inside.
        mkdir(path.c_str(), 0777);
        at = next;
    }
}

// Fixture for all tests here. The parameterised classes derive from it and are test suites of
// their own, so googletest runs the static set-up again for each of them; it therefore has to give
// the same globals on every run.
class Converter : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before sharedcase because the builder passes goodcase to writecase, and outside the
        // builder so that with() copies the right hours even if the builder does not run.
        goodcase.hours = {11, 12, 13};
        // The case and the good run on it, made once for every test.
        root = sharedcase("converter-187x187x44", [](const std::string& dir) {
            // Needed inside the builder: baseenv below reads the global, while sharedcase has not
            // yet returned its value.
            root = dir;
            // On failure this leaves the builder at once, so no converter run is started on an
            // incomplete case.
            ASSERT_EQ(casegen::writecase(dir, goodcase, false), 0);
            // The exit status is not looked at here; GoodRunEchoesEveryStepInOrder asserts it on
            // the reloaded copy.
            saverun(runprogram(PELGRANE2020_EXE, {"2020070112"}, baseenv(dir + "/out")), dir + "/goodrun");
        });
        // Taken from the saved copy and not from the run itself, so the tests see the same result
        // whether or not the builder ran in this process.
        goodrun = loadrun(root + "/goodrun");
        goodfile = root + "/out/cmaq_d01_2020-07-01_12:00:00";
    }

    // A directory holding one faulty file beside links to the good ones.
    // kind: "grid", "met2d", "met3d" or "restart". Returns the environment to use.
    static Env variant(const std::string& kind, const casegen::CaseOptions& opt)
    {
        // The output goes below the variant's own directory too, so a first guess found there can
        // only come from the faulty run and not from the good one.
        const std::string dir = tempdir("variant");
        Env env = baseenv(dir + "/out");
        // Only the variable of the faulty input is redirected. The other inputs keep pointing at
        // the shared case, which ties the outcome to the one fault.
        if (kind == "grid") {
            makedirs(dated(dir + "/grid"));
            EXPECT_EQ(casegen::writegrid(dated(dir + "/grid") + "/GRIDCRO2D_20200701.nc4", opt), 0);
            env["PATHGRID"] = dir + "/grid";
        } else if (kind == "met2d" || kind == "met3d") {
            // METDIR is the single setting for both met files, so the directory has to offer both:
            // the faulty one is written and its good partner is linked in beside it.
            makedirs(dated(dir + "/met"));
            const std::string d = dated(dir + "/met");
            if (kind == "met2d") {
                EXPECT_EQ(casegen::writemet2d(d + "/METCRO2D_20200701.nc4", opt), 0);
                symlinkto(dated(root + "/met") + "/METCRO3D_20200701.nc4", d + "/METCRO3D_20200701.nc4");
            } else {
                EXPECT_EQ(casegen::writemet3d(d + "/METCRO3D_20200701.nc4", opt), 0);
                symlinkto(dated(root + "/met") + "/METCRO2D_20200701.nc4", d + "/METCRO2D_20200701.nc4");
            }
            env["METDIR"] = dir + "/met";
        } else {
            // Any kind other than the three above ends here. CMAQRESTART names the file itself, so
            // no dated directory is needed.
            EXPECT_EQ(casegen::writerestart(dir + "/CGRID.nc", opt), 0);
            env["CMAQRESTART"] = dir + "/CGRID.nc";
        }
        return env;
    }

    // Works on a copy, leaving goodcase untouched for later tests. The plain function pointer
    // accepts lambdas as long as they capture nothing.
    static casegen::CaseOptions with(void (*change)(casegen::CaseOptions&))
    {
        casegen::CaseOptions opt = goodcase;
        change(opt);
        return opt;
    }
};

// The record of a met variable that the cycle hour selects (counted from 0).
std::vector<float> metrecord(const std::string& file, const std::string& var, int rec, int nlay)
{
    // Start and count run over record, layer, row and column. rec 12 is what the converter echoes
    // as record 13, since its count begins at 1.
    return readslab(file, var, {size_t(rec), 0, 0, 0}, {1, size_t(nlay), NROW, NCOL});
}

// Follows one run from the argument to the last write. Some numbers can be checked by hand: 1 July
// 2020 is day 31+29+31+30+31+30+1 = 183, and cycle hour 12 selects record 13, as hour 0 is record
// 1. Entries such as "lat " stop before the values; EchoedValuesComeFromTheCycleRecord checks some
// of those.
TEST_F(Converter, GoodRunEchoesEveryStepInOrder)
{
    ASSERT_EQ(goodrun.status, 0) << goodrun.err;
    EXPECT_EQ(goodrun.err, "");
    const std::string met3d = dated(root + "/met") + "/METCRO3D_20200701.nc4";
    EXPECT_TRUE(inorder(goodrun.lines, {"IN, BEFORE GETTING DATES",
                                        "metfiledate 200701  ",
                                        "get arg1",
                                        "cymdh 2020070112",
                                        "ymdh 2020070112",
                                        "yr 2020 mon 7 day 1",
                                        "mbdate 20200701",
                                        "mbmnth 7",
                                        "mbday 1",
                                        "mcyear 2020 mcmnth 7 mcday 1",
                                        "mcnmth 7 mcday 1",
                                        "jday= 183",
                                        "cpathout " + root + "/out",
                                        "QKV: yyyy 2020, mm 07, dd 01",
                                        "metdir " + root + "/met",
                                        "ctime 12",
                                        "pathgrid " + root + "/grid",
                                        "fileno2 " + root + "/restart/CGRID.nc",
                                        "iymd 20200701",
                                        std::string(49, ' '),
                                        std::string(48, '+') + " ",
                                        "DATES ",
                                        "filepress = " + met3d,
                                        "fileno2 = " + root + "/restart/CGRID.nc",
                                        std::string(48, '+') + " ",
                                        "find ncin 187 187",
                                        "XCELL 12000 12000",
                                        "lat ",
                                        "lon ",
                                        "sz ",
                                        "QKV dx: 12000",
                                        "QKV dy: 12000",
                                        "ncin 187 187 44",
                                        "hour 13",
                                        "sdate 2020183 0 10000",
                                        "ioff 13",
                                        "start 1 1 1 13 count 187 187 1 1 id ",
                                        "shape 187 187 1 1",
                                        "filesur " + dated(root + "/met") + "/METCRO2D_20200701.nc4",
                                        "nc 187 187 ioff 13 psurf366,11 ",
                                        "psfc ",
                                        "sdate 2020183 0 10000",
                                        "ioff 13",
                                        "p ",
                                        "open no2 file " + root + "/restart/CGRID.nc",
                                        "no2 ",
                                        "itflagno2 2020184 0",
                                        "yr 2020 mon 7 day 2",
                                        "no2 max ",
                                        "no2 from NMMB-CMAQ is in ppmv good for GSI",
                                        "psfc ",
                                        "psol sfc ",
                                        "ntime 1",
                                        "after hr= 12 day 1 mon 7",
                                        "yymd 20200701   hr 12",
                                        "it 1",
                                        "fileout cmaqtogsifile filen " + goodfile,
                                        "pathout " + root + "/out",
                                        "create " + goodfile,
                                        "find nc 187 187",
                                        "latdimid 1 3 6",
                                        "NF_FLOAT 5",
                                        "isizdat 5",
                                        "filled ivdim",
                                        "cvarp 1 P        ivarp 8",
                                        "cvar 5 SO2      0",
                                        "cvar 6 ASO4J    0",
                                        "cvar nv 1 NO2      ivar 0",
                                        "isizdat 5 ivdim3 3 1 5 6",
                                        "cvar 1 NO2      12",
                                        "1 2 7",
                                        "end definitions ncendf ",
                                        "iret 0 nlay 44",
                                        "output xlatid 1",
                                        "istart2 1 1 1 icount2 187 187 1",
                                        "did sz",
                                        "itsave 2020 7 1 12 0 0 timeid 7 ncid ",
                                        "did it",
                                        "no2 "}));
    // rfind with position 0 can match only at the start of the line, so this is a prefix test that
    // ignores the values behind the label.
    EXPECT_EQ(goodrun.lines.back().rfind("no2 ", 0), 0u) << "nothing is printed after the last echo";
    EXPECT_EQ(findline(goodrun.lines, "surface problem"), -1);
    // Whole fields are echoed with their trailing blanks.
    const int at = findline(goodrun.lines, "pathgrid ");
    // The label is followed by a field of 256 characters, so the line length stays the same
    // however short the path is. The 12 in the next check is the length of "filepress = ".
    EXPECT_EQ(goodrun.lines[at].size(), std::string("pathgrid ").size() + 256);
    EXPECT_EQ(goodrun.lines[findline(goodrun.lines, "filepress = ")].size(), 12u + 256u);
}

TEST_F(Converter, EchoedValuesComeFromTheCycleRecord)
{
    // The expected numbers are read straight from the met file, so a converter that picked a
    // neighbouring record would echo different ones.
    const std::string met2d = dated(root + "/met") + "/METCRO2D_20200701.nc4";
    const std::vector<float> psfc = metrecord(met2d, "PRSFC", 12, 1);
    // Column 179, row 12 (counted from 1).
    const auto sample = numbers(goodrun.lines[findline(goodrun.lines, "nc 187 187 ioff 13")], "psurf366,11");
    ASSERT_EQ(sample.size(), 1u);
    // Column 179 and row 12 become offsets 178 and 11, so the index is 11 * 187 + 178 = 2235.
    EXPECT_NEAR(sample[0], psfc[11 * NCOL + 178], 0.5);
    float maxp = 0;
    // The psfc echo is compared with the largest value of the whole surface layer, not with a
    // single cell.
    for (float v : psfc) maxp = std::max(maxp, v);
    const auto line = numbers(goodrun.lines[findline(goodrun.lines, "psfc ")], "psfc");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NEAR(line[0], maxp, 1.0);
    // Only level 0 is set when the pressure range is echoed, so its smallest value is 0.
    const auto p = numbers(goodrun.lines[findline(goodrun.lines, "p ")], "p");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NEAR(p[0], maxp, 1.0);
    EXPECT_EQ(p[1], 0.0);
}

TEST_F(Converter, FirstGuessFileHasTheLayoutGsiReads)
{
    // An ASSERT, because the reads that follow make no sense without the file.
    ASSERT_TRUE(exists(goodfile));
    // The header is compared as a whole text, so a new or renamed dimension, variable or attribute
    // also needs firstguess.cdl brought up to date.
    EXPECT_EQ(ncheader(goodfile), readbytes(std::string(TESTDATA) + "/firstguess.cdl"));
    int ncid, format;
    ASSERT_EQ(nc_open(goodfile.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    nc_inq_format(ncid, &format);
    // The classic format is a property of the file's binary form and is asked for separately from
    // the header text.
    EXPECT_EQ(format, NC_FORMAT_CLASSIC);
    // Year, month, day, hour, minute and second of the cycle, the same six numbers that the run
    // echoes after itsave.
    int time[6];
    ASSERT_EQ(nc_get_att_int(ncid, NC_GLOBAL, "TIME", time), NC_NOERR);
    EXPECT_EQ(std::vector<int>(time, time + 6), (std::vector<int>{2020, 7, 1, 12, 0, 0}));
    nc_close(ncid);
    // Nothing writes "time"; the staggered row of DXY_MC beyond the grid keeps the fill value.
    EXPECT_EQ(readintvar(goodfile, "time"), std::vector<int>{NC_FILL_INT});
    // Index NROW counted from 0 is the 188th row, one past the 187 rows that carry data.
    const std::vector<float> lastrow = readslab(goodfile, "DXY_MC", {0, NROW, 0}, {1, 1, NCOL});
    for (float v : lastrow) ASSERT_EQ(v, NC_FILL_FLOAT);
}

TEST_F(Converter, FirstGuessFieldsAreTheCycleFieldsAsRead)
{
    const std::string met2d = dated(root + "/met") + "/METCRO2D_20200701.nc4";
    const std::string met3d = dated(root + "/met") + "/METCRO3D_20200701.nc4";
    const std::string grid = dated(root + "/grid") + "/GRIDCRO2D_20200701.nc4";
    // One row per field: output name, source file and name, record and layers. Met fields come
    // from record 12 counted from 0; grid and restart fields from record 0. Surface fields have
    // one layer.
    const struct {
        const char* out;
        std::string file;
        const char* in;
        int rec, nlay;
    } pairs[] = {
        {"XLAT", grid, "LAT", 0, 1},        {"XLONG", grid, "LON", 0, 1},
        {"SZ", grid, "HT", 0, 1},           {"PSFC", met2d, "PRSFC", 12, 1},
        {"PDASH", met3d, "PRES", 12, NLAY}, {"TA", met3d, "TA", 12, NLAY},
        {"QV", met3d, "QV", 12, NLAY},      {"NO2", root + "/restart/CGRID.nc", "NO2", 0, NLAY},
    };
    // The comparison is exact, float by float. It holds only while the converter passes these
    // fields through without arithmetic; even a harmless rounding, or a flipped row order, would
    // fail it. The size is asserted first, so a wrong shape is reported as such.
    for (const auto& pr : pairs) {
        const std::vector<float> in = metrecord(pr.file, pr.in, pr.rec, pr.nlay);
        const std::vector<float> out = readvar(goodfile, pr.out);
        ASSERT_EQ(out.size(), in.size()) << pr.out;
        EXPECT_EQ(out, in) << pr.out << " differs from " << pr.in;
    }
}

// The formulas are written out again here in double precision and fed from the input files, not
// from the converter's output. The tolerances leave room for results stored as floats.
TEST_F(Converter, DerivedFieldsMatchAnIndependentComputation)
{
    const std::string met2d = dated(root + "/met") + "/METCRO2D_20200701.nc4";
    const std::string met3d = dated(root + "/met") + "/METCRO3D_20200701.nc4";
    const std::string grid = dated(root + "/grid") + "/GRIDCRO2D_20200701.nc4";
    const auto psfc = metrecord(met2d, "PRSFC", 12, 1);
    const auto pres = metrecord(met3d, "PRES", 12, NLAY);
    const auto dens = metrecord(met3d, "DENS", 12, NLAY);
    const auto zh = metrecord(met3d, "ZH", 12, NLAY);
    const auto zf = metrecord(met3d, "ZF", 12, NLAY);
    const auto msfx2 = metrecord(grid, "MSFX2", 0, 1);

    // Pressure at the tops of the layers, in double precision.
    const double g = 9.80616;
    // One value per cell and layer: index k * N2 + c is the pressure at the top of layer k + 1,
    // where zf gives that top's height and zh the height of the layer's middle.
    const auto psol = readvar(goodfile, "PSOL");
    ASSERT_EQ(psol.size(), size_t(N2 * NLAY));
    // Every 97th cell is taken, 361 in each layer. 97 shares no factor with 187, so the samples
    // move through different columns instead of running down the same few.
    for (int k = 0; k < NLAY; ++k)
        for (long c = 0; c < N2; c += 97) {
            const long i = k * N2 + c;
            double expect;
            if (k == NLAY - 1) {
                // The top layer has no neighbour above, so its upper pressure comes from its own
                // middle: pressure less density * g * the height between middle and top.
                expect = pres[i] - double(dens[i]) * g * (double(zf[i]) - zh[i]);
            } else {
                const long u = i + N2;
                // Mean of two estimates of the same level, one going up from the layer below and
                // one going down from the layer above. With 100000 and 99760 Pa, both densities
                // 1.2 and both distances 10 m, they are 99882.3 and 99877.7, and the mean is
                // 99880.
                expect =
                    0.5 * (double(pres[i]) + pres[u] +
                           g * (double(dens[u]) * (double(zh[u]) - zf[i]) - double(dens[i]) * (double(zf[i]) - zh[i])));
            }
            // The allowance is relative plus a small fixed part: near 100000 Pa it is about 1.01
            // Pa, while high up, where pressure is small, it shrinks with the value.
            ASSERT_NEAR(psol[i], expect, 1e-5 * expect + 0.01) << "layer " << k + 1 << " cell " << c;
        }
    // The lowest full level lies below the surface pressure in the sample case.
    for (long c = 0; c < N2; ++c) ASSERT_LT(psol[c], psfc[c]) << c;

    // One number per layer: the mean layer pressure over all cells divided by 101300, so a mean of
    // 91170 Pa gives 0.9. The sum is kept in double, as adding 34969 floats in single precision
    // would lose digits.
    const auto znu = readvar(goodfile, "ZNU");
    ASSERT_EQ(znu.size(), size_t(NLAY));
    for (int k = 0; k < NLAY; ++k) {
        double sum = 0;
        for (long c = 0; c < N2; ++c) sum += pres[k * N2 + c];
        EXPECT_NEAR(znu[k], sum / N2 / 101300.0, 2e-4 * znu[k]) << "layer " << k + 1;
    }
    // Pressure falls with height, so the values must strictly decrease from the lowest layer up.
    for (int k = 1; k < NLAY; ++k) EXPECT_LT(znu[k], znu[k - 1]);

    // Reads just the NROW rows with data, leaving out the staggered row that holds the fill value.
    const auto dxy = readslab(goodfile, "DXY_MC", {0, 0, 0}, {1, NROW, NCOL});
    // The root is taken because MSFX2 is the square of the map scale factor. A value of 1.21 means
    // a factor of 1.1 and a cell of 12000 / 1.1 = 10909.09 m.
    for (long c = 0; c < N2; ++c) ASSERT_NEAR(dxy[c], 12000.0 / std::sqrt(double(msfx2[c])), 0.01) << c;
}

// The sample's met and grid files linked directly into flat/met and
// flat/grid, as the earlier edition finds them, and its environment.
Env flatenv(const std::string& flat)
{
    // mkdir makes one level, so flat itself has to exist already. The out directory is left for
    // the converter to make.
    mkdir((flat + "/met").c_str(), 0777);
    mkdir((flat + "/grid").c_str(), 0777);
    for (const char* name : {"METCRO2D_20200701.nc4", "METCRO3D_20200701.nc4"})
        symlinkto(dated(root + "/met") + "/" + name, flat + "/met/" + name);
    symlinkto(dated(root + "/grid") + "/GRIDCRO2D_20200701.nc4", flat + "/grid/GRIDCRO2D_20200701.nc4");
    // baseenv supplies the restart file of the shared case; only the two directory settings are
    // then replaced by the flat ones.
    Env env = baseenv(flat + "/out");
    env["METDIR"] = flat + "/met";
    env["PATHGRID"] = flat + "/grid";
    return env;
}

TEST_F(Converter, EarlierEditionReadsFlatDirectoriesAndWritesTheSameFile)
{
    // The earlier edition finds the met and grid files directly in METDIR and PATHGRID.
    const std::string flat = tempdir("flat");
    Env env = flatenv(flat);
    // Same argument and inputs as the good run, with just the directory layout different, so any
    // difference in the output would come from the edition or the layout.
    const RunResult r = runprogram(PELGRANE_EXE, {"2020070112"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The earlier edition has no dated path to compose, so the line announcing year, month and day
    // must be absent.
    EXPECT_EQ(findline(r.lines, "QKV: yyyy"), -1);
    EXPECT_TRUE(inorder(r.lines, {"cpathout ", "metdir ", "filepress = " + flat + "/met/METCRO3D_20200701.nc4"}));
    // Byte equality also means that neither an input path nor the edition may find its way into
    // the file, since both differ between these runs.
    EXPECT_TRUE(readbytes(flat + "/out/cmaq_d01_2020-07-01_12:00:00") == readbytes(goodfile))
        << "both editions write the same first-guess file";

    // The newer edition looks in dated directories, where the flat case has nothing.
    const RunResult newer = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    // A missing input is reported on standard output with exit status 0, so a caller cannot
    // recognise this stop by the status.
    EXPECT_EQ(newer.status, 0);
    // The met files are missing from their dated directory as well, yet the grid file is the one
    // named: it is looked for first.
    EXPECT_EQ(newer.lines.back(), flat + "/grid/2020/07/01/GRIDCRO2D_20200701.nc4 does not exist");
}

// The earlier edition finds no date in its flat folders: July 1's met files
// there are refused for a cycle of July 2, before anything is written.
TEST_F(Converter, EarlierEditionRefusesMetFilesOfAnotherDay)
{
    const std::string flat = tempdir("flatday");
    Env env = flatenv(flat);
    // With this setting the refusal is expected to end with status 1 and a line on standard error.
    // The table case "surface met without the cycle record", which does not set it, expects a
    // refusal with status 0.
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = runprogram(PELGRANE_EXE, {"2020070212"}, env);
    // Record 13 has the right hour, 120000, but belongs to day 183 (1 July) while the cycle is on
    // day 184. The hour alone would let it pass.
    const std::string refusal = "met input refused: " + flat +
                                "/met/METCRO2D_20200701.nc4 record 13 is valid at 2020183 120000, not at the "
                                "cycle's 2020184 120000";
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), refusal);
    // Exact equality: the refusal appears once, after the program's name, and nothing else is
    // written to standard error.
    EXPECT_EQ(r.err, "pelgrane: " + refusal + "\n");
    EXPECT_FALSE(exists(flat + "/out/cmaq_d01_2020-07-02_12:00:00"));
}

// Runs that stop early: the cycle time, the settings and the paths.
const std::string LONGDIR = "/tmp/" + std::string(300, 'd');

// One early stop: what is passed to the run and how it must end. The settings in change are laid
// over baseenv, so a row names only what differs from a good run.
struct Stop {
    // Turned into the test's name by casename, so it must stay distinct from the other rows;
    // googletest rejects duplicate names.
    const char* name;
    std::vector<std::string> args;
    Env change;  // values set; an empty value unsets the variable
    // In this table 0 goes with stops explained on standard output, and 2 with values that are not
    // integers, which are reported on standard error.
    int status;
    std::string last;  // the last line of standard output starts with this; {ROOT}: the case's
    const char* err;   // standard error holds this
};

// Day 32 of December 2021 is carried into a month 13, and 29 February 2021 into 1 March. There the
// directories follow the carried date while the file name keeps 20200701. Lengths: GSIOUT is 5 +
// 300 = 305 characters. The met directory has 5 + 225 = 230, and "/2020/07/01" adds 11 and
// "/METCRO2D_20200701.nc4" 22, giving 263. So the directory alone fits the 256-character field and
// the composed path does not.
const Stop STOPS[] = {
    {"month 13 stops silently", {"2020130112"}, {}, 0, "yr 2020 mon 13 day 1", ""},
    {"day carried into month 13", {"2021123212"}, {}, 0, "CALENDR: invalid base month input: 13", ""},
    {"no argument", {}, {}, 0, "CALENDR: invalid base month input: 0", ""},
    {"29 February of an ordinary year",
     {"2021022912"},
     {},
     0,
     "{ROOT}/grid/2021/03/01/GRIDCRO2D_20200701.nc4 does not exist",
     ""},
    {"argument not an integer", {"2020x70112"}, {}, 2, "cymdh 2020x70112", "cycle time argument"},
    {"ITIME not an integer", {"2020070112"}, {{"ITIME", "noon"}}, 2, "ctime noon", "ITIME"},
    {"ITIME unset", {"2020070112"}, {{"ITIME", ""}}, 0, "no ITIME", ""},
    {"METDIR unset", {"2020070112"}, {{"METDIR", ""}}, 0, "no METDIR env var, STOPPING", ""},
    {"CMAQRESTART unset", {"2020070112"}, {{"CMAQRESTART", ""}}, 0, "no CMAQRESTART env var, STOPPING", ""},
    {"GSIOUT too long", {"2020070112"}, {{"GSIOUT", LONGDIR}}, 0, "GSIOUT is too long: 305 characters", ""},
    {"composed met path too long",
     {"2020070112"},
     {{"METDIR", "/tmp/" + std::string(225, 'm')}},
     0,
     "surface met file path is too long: 263 characters",
     ""},
    {"grid file missing",
     {"2020070112"},
     {{"PATHGRID", "/nonexistent"}},
     0,
     "/nonexistent/2020/07/01/GRIDCRO2D_20200701.nc4 does not exist",
     ""},
    {"restart file missing",
     {"2020070112"},
     {{"CMAQRESTART", "/nonexistent/CGRID.nc"}},
     0,
     "file missing /nonexistent/CGRID.nc",
     ""},
};

// Brings the shared case to the table above; as a suite of its own it runs the inherited set-up
// once more.
class ConverterStop : public Converter, public testing::WithParamInterface<Stop> {};

TEST_P(ConverterStop, EndsTheRunAsItSays)
{
    const Stop& c = GetParam();
    // The out directory itself is not made here, so whatever appears in it was put there by the
    // run.
    const std::string out = tempdir("stop") + "/out";
    const Env env = changed(baseenv(out), c.change);
    std::string last = c.last;
    // Filled in now because STOPS is built at program start, before root has a value. The 6 is the
    // length of "{ROOT}".
    if (last.find("{ROOT}") != std::string::npos) last.replace(last.find("{ROOT}"), 6, root);
    const RunResult r = runprogram(PELGRANE2020_EXE, c.args, env);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Guards the call of back() below, which is undefined on an empty vector.
    ASSERT_FALSE(r.lines.empty()) << c.name;
    EXPECT_EQ(r.lines.back().rfind(last, 0), 0u) << c.name << ": last line is " << r.lines.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    // A value that cannot be read must give exactly one line of explanation, hence one newline.
    if (c.status == 2) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    }
    EXPECT_FALSE(exists(out + "/cmaq_d01_2020-07-01_12:00:00")) << c.name;
    EXPECT_FALSE(exists(LONGDIR)) << "a too-long GSIOUT creates no directory";
}

// The row's name becomes part of the test name, so a failure points to its case and a single row
// can be run with a filter.
INSTANTIATE_TEST_SUITE_P(SettingsAndCycleTime, ConverterStop, testing::ValuesIn(STOPS),
                         [](const testing::TestParamInfo<Stop>& param) { return casename(param.param.name); });

// Pins the order of steps: the output directory is made and the remaining settings are echoed
// before the missing METDIR ends the run.
TEST_F(Converter, MetdirUnsetStillCreatesTheOutputDirectory)
{
    // Three levels below the temporary directory are missing, so the converter has to make the
    // parents too.
    const std::string out = tempdir("nometdir") + "/a/b/out";
    Env env = baseenv(out);
    // Removes the variable altogether, so the run sees it as unset and not as empty.
    env.erase("METDIR");
    const RunResult r = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    EXPECT_TRUE(
        inorder(r.lines, {"cpathout " + out, "metdir ", "ctime 12", "pathgrid ", "no METDIR env var, STOPPING"}));
    struct stat st;
    EXPECT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Converter, DayCarriedIntoTheNextMonthNamesTheFileAndTime)
{
    // 31 June is 1 July: the directories, the file name and TIME follow the carried date.
    const std::string out = tempdir("carry") + "/out/";
    // The argument has text after its ten digits: cymdh echoes all of it and ymdh the first ten
    // characters that are used. The slash at the end of out checks that the file name is joined on
    // without a second one.
    const RunResult r = runprogram(PELGRANE2020_EXE, {"2020063112extra"}, baseenv(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(inorder(r.lines, {"cymdh 2020063112extra", "ymdh 2020063112", "yr 2020 mon 6 day 31", "mbdate 20200701",
                                  "QKV: yyyy 2020, mm 07, dd 01", "after hr= 12 day 1 mon 7",
                                  "fileout cmaqtogsifile filen " + out + "cmaq_d01_2020-07-01_12:00:00"}));
    // Identical bytes show that the date as typed leaves no trace: only the carried date reaches
    // the file.
    EXPECT_TRUE(readbytes(out + "cmaq_d01_2020-07-01_12:00:00") == readbytes(goodfile));
}

// Faulty input files: which failures stop the run and which are passed over.
struct ReaderFailure {
    const char* name;
    // Passed to variant, which picks the file to write with the fault and the variable to
    // redirect.
    const char* kind;
    // Applied to a copy of goodcase by with(). A plain pointer is enough, as the table's lambdas
    // capture nothing.
    void (*change)(casegen::CaseOptions&);
    std::vector<std::string> lines;  // in order; the last one is the last line printed; {METDIR}: the run's
    // Also decides how strictly the end is checked: where this is false, the last entry of lines
    // must equal the run's last line in full.
    bool written;                    // the run goes on to write the first guess
};

// A cut to 12 records lacks record 13, the one hour 12 needs. With 35 layers the record exists but
// reading 44 layers runs past the end, hence the different NetCDF text. Day 366 does not exist in
// 2021 and stops the run, whereas day 0 of year 0 is passed over. A missing XCELL or ZH is
// reported and the first guess is still written; a missing MSFX2, TA or NO2 ends the run.
const ReaderFailure READERFAILURES[] = {
    {"grid with 186 columns",
     "grid",
     [](casegen::CaseOptions& o) { o.ncol = 186; },
     {"XCELL 12000 12000", "dimensions dont match surfile col 187 186"},
     false},
    {"grid with 188 rows and 186 columns",
     "grid",
     [](casegen::CaseOptions& o) {
         // Both sizes are wrong but only the rows are reported, so the row check comes before the
         // column check.
         o.nrow = 188;
         o.ncol = 186;
     },
     {"dimensions dont match sur file 187 188"},
     false},
    {"grid without MSFX2",
     "grid",
     [](casegen::CaseOptions& o) { o.omit = {"MSFX2"}; },
     {"XCELL", "error getting MSFX2 id file ", "NetCDF: Variable not found"},
     false},
    {"grid without XCELL",
     "grid",
     [](casegen::CaseOptions& o) { o.omit = {"XCELL"}; },
     {"error dx", "XCELL 0 12000", "lat ", "QKV dx: 0", "QKV dy: 12000", "no2 "},
     true},
    {"grid with a cell size of nine significant digits",
     "grid",
     [](casegen::CaseOptions& o) { o.xcell = 12000.0205; },
     {"XCELL 12000.0205 12000", "QKV dx: 12000.0205", "QKV dy: 12000", "no2 "},
     true},
    // The read fails and leaves zeros: no atmosphere has them.
    {"surface met without the cycle record",
     "met2d",
     [](casegen::CaseOptions& o) { o.nrec = 12; },
     {"ioff 13", "start 1 1 1 13", "shape 187 187 1 1", "error getting psurf surf file ",
      "NetCDF: Index exceeds dimension bound", "filesur ", "nc 187 187 ioff 13 psurf366,11 0",
      "met input refused: {METDIR}/2020/07/01/METCRO2D_20200701.nc4 PRSFC record 13 column 1 row 1 layer 1 "
      "holds 0: no atmosphere has it"},
     false},
    {"3-D met without the cycle record",
     "met3d",
     [](casegen::CaseOptions& o) { o.nrec = 12; },
     {"sdate 2020183 0 10000", "ioff 13", "error getting press surf file ", "NetCDF: Index exceeds dimension bound"},
     false},
    {"3-D met with 35 layers",
     "met3d",
     [](casegen::CaseOptions& o) { o.nlay = 35; },
     {"ioff 13", "error getting press surf file ", "NetCDF: Start+count exceeds dimension bound"},
     false},
    {"3-D met without TA",
     "met3d",
     [](casegen::CaseOptions& o) { o.omit = {"TA"}; },
     {"ioff 13", "error getting TA id file ", "NetCDF: Variable not found"},
     false},
    {"3-D met without ZH",
     "met3d",
     [](casegen::CaseOptions& o) { o.omit = {"ZH"}; },
     {"ioff 13", "error getting zh id file ", "NetCDF: Variable not found      ", "error getting zh file ",
      "NetCDF: Variable not found", "p ", "open no2 file", "no2 "},
     true},
    {"restart with 45 layers",
     "restart",
     [](casegen::CaseOptions& o) { o.nlay = 45; },
     {"open no2 file", "dimensions dont match metfile nlay 44 45"},
     false},
    {"restart without NO2",
     "restart",
     [](casegen::CaseOptions& o) { o.omit = {"NO2"}; },
     {"open no2 file", "error getting NO2 id met file ", "NetCDF: Variable not found"},
     false},
    {"restart dated beyond the year",
     "restart",
     [](casegen::CaseOptions& o) { o.resdate = 2021366; },
     {"no2 ", "itflagno2 2021366 0", "error day 1 jul 366 yr 2021"},
     false},
    {"restart dated day 0 of year 0",
     "restart",
     [](casegen::CaseOptions& o) { o.resdate = 0; },
     {"itflagno2 0 0", "yr 0 mon 1 day 0", "no2 max "},
     true},
};

// Combines the shared case with the table of faulty inputs, using variant and with from the
// fixture.
class ConverterReader : public Converter, public testing::WithParamInterface<ReaderFailure> {};

TEST_P(ConverterReader, StopsOrGoesOnAsTheReaderDoes)
{
    const ReaderFailure& c = GetParam();
    // The fault is written to a fresh directory for each row, so rows do not affect one another.
    const Env env = variant(c.kind, with(c.change));
    const RunResult r = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    // Status 0 is expected for every row, including those that stop, so the outcome has to be read
    // from the printed lines and the output file.
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    std::vector<std::string> lines = c.lines;
    // The variant's directory is known only now, so its path replaces the placeholder here; 8 is
    // the length of "{METDIR}".
    for (std::string& line : lines)
        if (line.find("{METDIR}") != std::string::npos) line.replace(line.find("{METDIR}"), 8, env.at("METDIR"));
    EXPECT_TRUE(inorder(r.lines, lines)) << c.name;
    const std::string file = env.at("GSIOUT") + "/cmaq_d01_2020-07-01_12:00:00";
    EXPECT_EQ(exists(file), c.written) << c.name;
    // Runs that go on end with a line carrying values, of which the table holds just the label, so
    // the full comparison is limited to runs that stop.
    if (!c.written) {
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back(), lines.back()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(ReaderFailures, ConverterReader, testing::ValuesIn(READERFAILURES),
                         [](const testing::TestParamInfo<ReaderFailure>& param) { return casename(param.param.name); });

TEST_F(Converter, ZhMissingLeavesItsErrorTextPaddedToEightyCharacters)
{
    // The same fault as the table's "3-D met without ZH", run again because the table check does
    // not look at line lengths.
    const Env env = variant("met3d", with([](casegen::CaseOptions& o) { o.omit = {"ZH"}; }));
    const RunResult r = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    const int at = findline(r.lines, "error getting zh id file ");
    // findline gives -1 for a line that is absent, which must not reach the indexing below.
    ASSERT_GE(at, 0);
    // The message has 26 characters, so 54 blanks follow it. The four lines come in pairs: the
    // failed look-up with its padded text, then the failed read with its trimmed text at offset 3.
    EXPECT_EQ(r.lines[at + 1].size(), 80u);
    EXPECT_EQ(r.lines[at + 3], "NetCDF: Variable not found") << "the read's error text is trimmed";
}

TEST_F(Converter, UnreadableMetFilesEndTheRun)
{
    // A surface met file that cannot be opened is only noticed at its close.
    Env env = baseenv(tempdir("nomet2d") + "/out");
    const std::string dir = tempdir("met2dmissing");
    makedirs(dated(dir));
    // Only the 3-D file is linked, so the surface file is the one that cannot be opened.
    symlinkto(dated(root + "/met") + "/METCRO3D_20200701.nc4", dated(dir) + "/METCRO3D_20200701.nc4");
    env["METDIR"] = dir;
    RunResult r = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    EXPECT_EQ(r.status, 0);
    // The run continues with an id that is not valid, so each later call on it reports the same
    // NetCDF error and the start date reads as zeros. The offset is still 13, as it comes from the
    // cycle hour and not from the file.
    EXPECT_TRUE(inorder(r.lines,
                        {"error reading sur file " + dated(dir) + "/METCRO2D_20200701.nc4", "No such file or directory",
                         "sdate 0 0 0", "ioff 13", "error getting prsfc id file ", "NetCDF: Not a valid ID",
                         "start 1 1 1 13 count 187 187 1 1 id 0", "shape", "error getting psurf surf file ",
                         "NetCDF: Not a valid ID", "filesur", "nc 187 187 ioff 13", "error close"}));
    EXPECT_EQ(r.lines.back(), "error close");

    // A 3-D met file that cannot be opened stops at its first look-up.
    const std::string dir3 = tempdir("met3dmissing");
    makedirs(dated(dir3));
    // Now the other way round: the surface file is there, so the run gets past "psfc " before it
    // meets the missing 3-D file.
    symlinkto(dated(root + "/met") + "/METCRO2D_20200701.nc4", dated(dir3) + "/METCRO2D_20200701.nc4");
    env["METDIR"] = dir3;
    r = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    // Unlike the surface reader, this one goes no further than the look-up of the variable, whose
    // error text is the last line.
    EXPECT_TRUE(inorder(r.lines, {"psfc ", "error reading pres file " + dated(dir3) + "/METCRO3D_20200701.nc4",
                                  "No such file or directory", "sdate 0 0 0", "ioff 13", "error getting pres id file ",
                                  "NetCDF: Not a valid ID"}));
    EXPECT_EQ(r.lines.back(), "NetCDF: Not a valid ID");
}

// A restart file in another unit and the message the converter prints when it rescales it.
struct RestartUnit {
    const char* name;
    // Multiplier on the generated NO2: 0.02 ppmv is written as 20 in ppbV and as 2e-8 in ppV.
    double factor;
    const char* line;
};

// The factors are the inverse of what the converter has to apply: it divides by 1000 in the first
// case and multiplies by a million in the second.
const RestartUnit RESTARTUNITS[] = {{"ppbV", 1000.0, "convert no2 in ppbV to ppmV for GSI"},
                                    {"ppV", 1e-6, "convert no2 in ppv to ppmv for GSI"}};

// Adds the unit as a parameter to the fixture, whose good file supplies the expected ppmv values.
class ConverterRestartUnit : public Converter, public testing::WithParamInterface<RestartUnit> {};

TEST_P(ConverterRestartUnit, IsBroughtToPpmv)
{
    const RestartUnit& c = GetParam();
    const std::vector<float> ppmv = readvar(goodfile, "NO2");
    casegen::CaseOptions opt = goodcase;
    opt.no2factor = c.factor;
    const Env env = variant("restart", opt);
    const RunResult r = runprogram(PELGRANE2020_EXE, {"2020070112"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The maximum is echoed first, still in the file's unit, then the conversion is announced and
    // the result shown in ppmv.
    EXPECT_TRUE(inorder(r.lines, {"no2 max ", c.line, "no2 in ppmv "})) << c.line;
    const std::vector<float> no2 = readvar(env.at("GSIOUT") + "/cmaq_d01_2020-07-01_12:00:00", "NO2");
    ASSERT_EQ(no2.size(), ppmv.size());
    // Every 101st value is compared, to one part in a million. Scaling there and back in floats
    // can change the last digits, so exact equality is not asked for.
    for (size_t i = 0; i < no2.size(); i += 101) ASSERT_NEAR(no2[i], ppmv[i], 1e-6 * ppmv[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(RestartInOtherUnits, ConverterRestartUnit, testing::ValuesIn(RESTARTUNITS),
                         [](const testing::TestParamInfo<RestartUnit>& param) {
                             // These names consist of letters alone, which googletest accepts as
                             // they are, so casename is not needed.
                             return std::string(param.param.name);
                         });

TEST_F(Converter, OutputDirectoryThatCannotBeMadeStopsAtTheCreate)
{
    // A plain file stands where the output directory should be.
    const std::string dir = tempdir("blocked");
    // A path component that is a plain file makes both mkdir and the file creation below it fail
    // with "Not a directory". What the file contains does not matter.
    const std::string blocker = dir + "/file";
    copyfile(std::string(TESTDATA) + "/firstguess.cdl", blocker);
    const RunResult r = runprogram(PELGRANE2020_EXE, {"2020070112"}, baseenv(blocker + "/out"));
    // The directory that could not be made does not end the run by itself; the inputs are still
    // processed, and the failure is reported when the file is created, with status 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(inorder(r.lines, {"fileout cmaqtogsifile filen " + blocker + "/out/cmaq_d01_2020-07-01_12:00:00",
                                  "pathout " + blocker + "/out", "create ", "error open filen", "Not a directory"}));
    EXPECT_EQ(r.lines.back(), "Not a directory");
}

TEST_F(Converter, FailedDataWriteIsReportedOnStandardErrorWithNonZeroStatus)
{
    // A file-size limit makes the writes of the first guess fail part way.
    const std::string out = tempdir("full") + "/out";
    Env env = baseenv(out);
    // Handed over as a variable and quoted in the script, so the path needs no escaping inside the
    // shell command.
    env["PROGRAM"] = PELGRANE2020_EXE;
    // Going over a file-size limit normally kills a process with SIGXFSZ. The empty trap makes the
    // shell ignore it, and ignored signals stay ignored across exec, so the write fails with an
    // error instead. In blocks of 512 bytes the limit is 2048000 bytes, less than one 3-D field of
    // 34969 * 44 * 4 = 6154544.
    const RunResult r =
        runprogram("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 4000; exec \"$PROGRAM\" 2020070112"}, env);
    // Unlike a failed create, a failed write must be visible in the exit status, because a partial
    // first guess is left behind by then.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nc_"), std::string::npos) << r.err;
    // The system's text for EFBIG, which shows that the run failed at the size limit and not for
    // some other reason.
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(findline(r.lines, "error"), -1);
}

}  // namespace
