// The converter built for another grid: the extents, the staggered dimension,
// the cell count of the layer means and the sampled cell follow the setting;
// the grids the build accepts are exactly those netCDF takes for the first guess.

#include <netcdf.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace {

const int NCOL = 23, NROW = 17, NLAY = 6;
const long N2 = long(NCOL) * NROW;

// A cycle compares the grid a build says with its grid file before it runs.
TEST(GridSetting, SmallGridConverterSaysItsGridAfterItsVersion)
{
    const RunResult r = runprogram(SMALL_EXE, {"--version"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[0].rfind("pelgrane2020 1.0.0 (commit ", 0), 0u) << r.lines[0];
    EXPECT_EQ(r.lines[1], "grid: 23 columns, 17 rows, 6 layers");
    EXPECT_EQ(r.err, "");
}

TEST(GridSetting, SmallGridConverterRunsOnACaseOfItsSize)
{
    const std::string root = tempdir("small");
    casegen::CaseOptions opt;
    opt.ncol = NCOL;
    opt.nrow = NROW;
    opt.nlay = NLAY;
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const RunResult r = runprogram(SMALL_EXE, {"2020070112"}, smallconverterenv(root));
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
    for (const char* dim :
         {"south-north = 17 ;", "south-north_stag = 18 ;", "west-east = 23 ;", "west-east_stag = 24 ;", "lev = 6 ;"})
        EXPECT_NE(header.find(dim), std::string::npos) << dim;

    const auto pres =
        readslab(root + "/met/2020/07/01/METCRO3D_20200701.nc4", "PRES", {12, 0, 0, 0}, {1, NLAY, NROW, NCOL});
    const auto znu = readvar(file, "ZNU");
    ASSERT_EQ(znu.size(), size_t(NLAY));
    for (int k = 0; k < NLAY; ++k) {
        double sum = 0;
        for (long c = 0; c < N2; ++c) sum += pres[k * N2 + c];
        EXPECT_NEAR(znu[k], sum / N2 / 101300.0, 1e-6) << "layer " << k + 1;
    }
    EXPECT_EQ(readvar(file, "NO2"), readslab(root + "/restart/CGRID.nc", "NO2", {0, 0, 0, 0}, {1, NLAY, NROW, NCOL}));
}

// The extent of a first-guess dimension on an ncol by nrow by nlay grid; 0
// for the unlimited one.
size_t extent(const std::string& dim, size_t len, int ncol, int nrow, int nlay)
{
    const std::map<std::string, size_t> grid = {{"south-north", nrow}, {"south-north_stag", nrow + 1},
                                                {"west-east", ncol},   {"west-east_stag", ncol + 1},
                                                {"lev", nlay},         {"time", NC_UNLIMITED}};
    const auto it = grid.find(dim);
    return it == grid.end() ? len : it->second;
}

// Defines at `to` a classic file with the dimensions, variables and attributes
// of the first guess `from`, in its order, on another grid, without data.
// Returns the first failing status; nc_enddef's decides whether netCDF takes it.
int definelike(const std::string& from, const std::string& to, int ncol, int nrow, int nlay)
{
    int in, out, s;
    if ((s = nc_open(from.c_str(), NC_NOWRITE, &in)) != NC_NOERR) return s;
    if ((s = nc_create(to.c_str(), NC_CLOBBER, &out)) != NC_NOERR) return s;
    if ((s = nc_set_fill(out, NC_NOFILL, nullptr)) != NC_NOERR) return s;
    int ndims, nvars, ngatts;
    if ((s = nc_inq(in, &ndims, &nvars, &ngatts, nullptr)) != NC_NOERR) return s;
    for (int d = 0; d < ndims; ++d) {
        char name[NC_MAX_NAME + 1];
        size_t len;
        int id;
        if ((s = nc_inq_dim(in, d, name, &len)) != NC_NOERR) return s;
        if ((s = nc_def_dim(out, name, extent(name, len, ncol, nrow, nlay), &id)) != NC_NOERR) return s;
    }
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int rank, dims[NC_MAX_VAR_DIMS], natts, id;
        if ((s = nc_inq_var(in, v, name, &type, &rank, dims, &natts)) != NC_NOERR) return s;
        if ((s = nc_def_var(out, name, type, rank, dims, &id)) != NC_NOERR) return s;
    }
    // Attributes in the order the header holds them: the globals, then each variable's.
    for (int v = -1; v < nvars; ++v) {
        int natts = ngatts;
        if (v >= 0 && (s = nc_inq_varnatts(in, v, &natts)) != NC_NOERR) return s;
        for (int a = 0; a < natts; ++a) {
            char name[NC_MAX_NAME + 1];
            if ((s = nc_inq_attname(in, v, a, name)) != NC_NOERR) return s;
            if ((s = nc_copy_att(in, v, name, out, v)) != NC_NOERR) return s;
        }
    }
    const int status = nc_enddef(out);
    if (status != NC_NOERR) {
        if ((s = nc_abort(out)) != NC_NOERR) return s;
    } else if ((s = nc_close(out)) != NC_NOERR) {
        return s;
    }
    if ((s = nc_close(in)) != NC_NOERR) return s;
    return status;
}

TEST(GridSetting, ClassicFormatTakesExactlyTheGridsTheBuildAccepts)
{
    const std::string root = tempdir("limit");
    casegen::CaseOptions opt;
    opt.ncol = NCOL;
    opt.nrow = NROW;
    opt.nlay = NLAY;
    opt.hours = {12};
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const RunResult r = runprogram(SMALL_EXE, {"2020070112"}, smallconverterenv(root));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string firstguess = root + "/out/cmaq_d01_2020-07-01_12:00:00";

    // On the converter's own grid the copy's header is the converter's, but
    // for the record count: the copy has no record.
    const std::string copy = root + "/copy.nc";
    ASSERT_EQ(definelike(firstguess, copy, NCOL, NROW, NLAY), NC_NOERR);
    const std::string header = readbytes(copy);
    const std::string written = readbytes(firstguess);
    ASSERT_GT(header.size(), 8u);
    ASSERT_GT(written.size(), header.size());
    EXPECT_EQ(header.substr(0, 4), written.substr(0, 4));
    EXPECT_EQ(header.substr(8), written.substr(8, header.size() - 8)) << "the copy lays the file out otherwise";

    // "ncol nrow nlay fits", comma-separated, as the configuration decides.
    std::stringstream grids(LIMITGRIDS);
    std::string grid;
    int count = 0;
    while (std::getline(grids, grid, ',')) {
        std::istringstream in(grid);
        int ncol = 0, nrow = 0, nlay = 0, fits = -1;
        in >> ncol >> nrow >> nlay >> fits;
        ASSERT_TRUE(in && fits >= 0) << grid;
        const int status = definelike(firstguess, copy, ncol, nrow, nlay);
        EXPECT_EQ(status, fits ? NC_NOERR : NC_EVARSIZE) << grid << ": " << nc_strerror(status);
        ++count;
    }
    EXPECT_GE(count, 2) << LIMITGRIDS;
}

}  // namespace
