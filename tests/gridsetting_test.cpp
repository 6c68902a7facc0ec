// The converter built for another grid: the extents, the staggered dimension,
// the cell count of the layer means and the sampled cell follow the setting.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

const int NCOL = 23, NROW = 17, NLAY = 6;
const long N2 = long(NCOL) * NROW;

TEST(GridSetting, SmallGridConverterRunsOnACaseOfItsSize)
{
    const std::string root = tempdir("small");
    casegen::CaseOptions opt;
    opt.ncol = NCOL;
    opt.nrow = NROW;
    opt.nlay = NLAY;
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const std::map<std::string, std::string> env = {
        {"METFILEDATE", "200701"},          {"GSIOUT", root + "/out"},
        {"METDIR", root + "/met"},          {"ITIME", "12"},
        {"PATHGRID", root + "/grid"},       {"CMAQRESTART", root + "/restart/CGRID.nc"}};
    const RunResult r = runprogram(SMALL_EXE, {"2020070112"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(inorder(r.lines, {"find ncin 23 17", "ncin 23 17 6", "shape 23 17 1 1", "nc 23 17 ioff 13 psurf366,11 ",
                                  "find nc 23 17", "iret 0 nlay 6", "istart2 1 1 1 icount2 23 17 1"}));

    // The sampled cell of the surface pressure stays inside a small field: its last cell.
    const std::string met2d = root + "/met/2020/07/01/METCRO2D_20200701.nc4";
    const auto psfc = readslab(met2d, "PRSFC", {12, 0, 0, 0}, {1, 1, NROW, NCOL});
    const auto sample = numbers(r.lines[findline(r.lines, "nc 23 17 ioff 13")], "psurf366,11");
    ASSERT_EQ(sample.size(), 1u);
    EXPECT_NEAR(sample[0], psfc[N2 - 1], 0.5);

    const std::string file = root + "/out/cmaq_d01_2020-07-01_12:00:00";
    const std::string header = ncheader(file);
    for (const char* dim : {"south-north = 17 ;", "south-north_stag = 18 ;", "west-east = 23 ;",
                            "west-east_stag = 24 ;", "lev = 6 ;"})
        EXPECT_NE(header.find(dim), std::string::npos) << dim;

    const auto pres = readslab(root + "/met/2020/07/01/METCRO3D_20200701.nc4", "PRES", {12, 0, 0, 0},
                               {1, NLAY, NROW, NCOL});
    const auto znu = readvar(file, "ZNU");
    ASSERT_EQ(znu.size(), size_t(NLAY));
    for (int k = 0; k < NLAY; ++k) {
        double sum = 0;
        for (long c = 0; c < N2; ++c) sum += pres[k * N2 + c];
        EXPECT_NEAR(znu[k], sum / N2 / 101300.0, 1e-6) << "layer " << k + 1;
    }
    EXPECT_EQ(readvar(file, "NO2"), readslab(root + "/restart/CGRID.nc", "NO2", {0, 0, 0, 0}, {1, NLAY, NROW, NCOL}));
}

}  // namespace
