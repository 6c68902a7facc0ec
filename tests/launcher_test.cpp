// What launchers do to the programs: standard descriptors left closed, and a
// reader of the report that goes away. Neither may cost a byte of any file,
// nor stop a run halfway.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

const int NX = 23, NY = 17, NZ = 6;
const char* const DATE = "2020070112";

// One program on a fresh small case: where it reads and writes, and the files
// whose bytes a run must leave as an undisturbed run does.
struct Trial {
    std::string program;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> outputs;
};

Trial updatertrial(const std::string& program)
{
    const std::string dir = tempdir("launch");
    casegen::CaseOptions opt;
    opt.ncol = NX;
    opt.nrow = NY;
    opt.nlay = NZ + 2;
    EXPECT_EQ(casegen::writerestart(dir + "/CGRID.nc", opt), 0);
    std::vector<float> no2 = readslab(dir + "/CGRID.nc", "NO2", {0, 0, 0, 0}, {1, NZ, NY, NX});
    for (size_t i = 0; i < no2.size(); ++i) no2[i] *= 1.0f + 0.1f * float(i % 7);
    mkdir((dir + "/gsi").c_str(), 0777);
    mkdir((dir + "/gsi/" + DATE).c_str(), 0777);
    mkdir((dir + "/diff").c_str(), 0777);
    EXPECT_EQ(casegen::writeanalysis(dir + "/gsi/" + DATE + "/sigf00", NX, NY, NZ, no2.data(), nullptr, nullptr), 0);
    return {program,
            {},
            updaterenv({dir + "/CGRID.nc", DATE, dir + "/diff", dir + "/gsi/", dir + "/gsi"}),
            {dir + "/CGRID.nc", dir + "/diff/incno2." + DATE}};
}

Trial convertertrial()
{
    const std::string dir = tempdir("launch");
    EXPECT_EQ(casegen::writecase(dir, smalloptions(), false), 0);
    return {SMALL_EXE,
            {DATE},
            smallconverterenv(dir),
            {dir + "/out/cmaq_d01_2020-07-01_12:00:00", dir + "/restart/CGRID.nc"}};
}

Trial maketrial(const std::string& which)
{
    if (which == "tamsel") return updatertrial(TAMSEL_EXE);
    if (which == "tamsel2") return updatertrial(TAMSEL2_EXE);
    return convertertrial();
}

// A folder holding the outputs of an undisturbed run of the program, named
// by their place among the trial's outputs: made once per CTest run.
std::string cleanoutputs(const std::string& which)
{
    const std::string dir = sharedcase("launch-" + which, [&](const std::string& shared) {
        const Trial clean = maketrial(which);
        const RunResult ref = finishprogram(startprogram(clean.program, clean.args, clean.env, 120, Launch()));
        ASSERT_EQ(ref.status, 0) << which << ref.err;
        for (size_t f = 0; f < clean.outputs.size(); ++f) copyfile(clean.outputs[f], shared + "/" + std::to_string(f));
    });
    return dir;
}

Launch closing(bool in, bool out, bool err)
{
    Launch l;
    l.closed[0] = in;
    l.closed[1] = out;
    l.closed[2] = err;
    return l;
}

Launch readergone()
{
    Launch l;
    l.readergone = true;
    return l;
}

struct Launcher {
    const char* name;
    const char* which;  // the program: "tamsel", "tamsel2" or "converter"
    Launch launch;
};

const Launcher LAUNCHERS[] = {
    {"tamsel, standard input, output and error closed", "tamsel", closing(true, true, true)},
    {"tamsel, standard output closed", "tamsel", closing(false, true, false)},
    {"tamsel, standard output into a pipe nobody reads", "tamsel", readergone()},
    {"tamsel2, standard input, output and error closed", "tamsel2", closing(true, true, true)},
    {"tamsel2, standard output closed", "tamsel2", closing(false, true, false)},
    {"tamsel2, standard output into a pipe nobody reads", "tamsel2", readergone()},
    {"converter, standard input, output and error closed", "converter", closing(true, true, true)},
    {"converter, standard output closed", "converter", closing(false, true, false)},
    {"converter, standard output into a pipe nobody reads", "converter", readergone()},
};

class Launchers : public testing::TestWithParam<Launcher> {};

}  // namespace

TEST_P(Launchers, ClosedDescriptorsAndAGoneReaderChangeNoFile)
{
    const Launcher& l = GetParam();
    const std::string clean = cleanoutputs(l.which);
    if (HasFatalFailure()) return;
    SCOPED_TRACE(l.name);
    const Trial t = maketrial(l.which);
    Env env = t.env;
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = finishprogram(startprogram(t.program, t.args, env, 120, l.launch));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    for (size_t f = 0; f < t.outputs.size(); ++f) {
        ASSERT_TRUE(exists(t.outputs[f])) << t.outputs[f];
        EXPECT_TRUE(readbytes(t.outputs[f]) == readbytes(clean + "/" + std::to_string(f)))
            << t.outputs[f] << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Launcher, Launchers, testing::ValuesIn(LAUNCHERS),
                         [](const testing::TestParamInfo<Launcher>& param) { return casename(param.param.name); });
