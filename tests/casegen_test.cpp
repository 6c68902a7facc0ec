// The generated cases are what the program tests stand on: the files must hold
// exactly value(), unwritten hours must read back as zeros, and the fields must
// give away a misplaced read without tripping the converter's own checks.

#include "casegen.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using casegen::CaseOptions;
using casegen::value;

// One expected TFLAG pair: the date is the year times 1000 plus the day of the year, the time is
// hours, minutes and seconds as HHMMSS. 2020366 at 230000 is therefore followed an hour later by
// 2021001 at 0.
struct Flag {
    int date, time;
};

// Expected content of one generated file, together with the function that writes it. data and
// tflag are both indexed by record and must have the same length, because the record loop takes
// its limit from tflag and then reads data.
struct FileCase {
    const char* name;
    int (*write)(const std::string&, const CaseOptions&);
    std::vector<std::string> vars;
    bool layered;             // LAY = nlay (else 1)
    std::vector<bool> data;   // per record: carries data (else a hole)
    std::vector<Flag> tflag;  // per record
};

// Columns, rows and layers all differ (7, 5, 6), so dimensions written in the wrong order cannot
// pass. Hours 1 and 3 of five records leave holes at 0, 2 and 4, and the restart starts at the
// last hour of a leap year so that its second record crosses into the next year.
CaseOptions smallcase()
{
    CaseOptions o;
    o.ncol = 7;
    o.nrow = 5;
    o.nlay = 6;
    o.nrec = 5;
    o.hours = {1, 3};
    o.resrec = 2;
    o.resdate = 2020366;
    o.restime = 230000;
    o.no2factor = 1000.0;
    o.no2units = "ppbV";
    return o;
}

// Reads a text attribute at its stored length, trailing blanks included. An absent attribute gives
// a marker text, which makes the caller's comparison fail with a readable message rather than stop
// the test.
std::string text(int ncid, int varid, const char* name)
{
    size_t len = 0;
    if (nc_inq_attlen(ncid, varid, name, &len) != NC_NOERR) return "<missing>";
    std::string s(len, '\0');
    if (len) EXPECT_EQ(nc_get_att_text(ncid, varid, name, &s[0]), NC_NOERR);
    return s;
}

// Each file is written by the generator but read back with plain netCDF calls, so the check does
// not lean on the generator's own idea of the layout. Data are compared for exact equality, with
// no tolerance.
TEST(CaseFiles, HoldExactlyValueInDataRecordsAndZerosInHoles)
{
    const CaseOptions opt = smallcase();
    const std::vector<FileCase> cases = {
        {"grid", casegen::writegrid, {"LAT", "LON", "MSFX2", "HT", "DLUSE", "LWMASK", "PURB"}, false, {true}, {{0, 0}}},
        {"met2d",
         casegen::writemet2d,
         {"PRSFC", "USTAR", "PBL", "HFX", "TEMP2", "Q2", "WSPD10"},
         false,
         {false, true, false, true, false},
         {{2020183, 0}, {2020183, 10000}, {2020183, 20000}, {2020183, 30000}, {2020183, 40000}}},
        {"met3d",
         casegen::writemet3d,
         {"JACOBM", "DENSA_J", "TA", "QV", "PRES", "DENS", "ZH", "ZF"},
         true,
         {false, true, false, true, false},
         {{2020183, 0}, {2020183, 10000}, {2020183, 20000}, {2020183, 30000}, {2020183, 40000}}},
        {"restart",
         casegen::writerestart,
         {"NO2", "NO", "O3", "CO", "ASO4J", "NH3"},
         true,
         {true, true},
         {{2020366, 230000}, {2021001, 0}}},
    };
    const std::string dir = ::testing::TempDir();
    for (const FileCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        const std::string path = dir + "/casegen_" + fc.name + ".nc";
        ASSERT_EQ(fc.write(path, opt), NC_NOERR);
        int ncid, format;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
        EXPECT_EQ(nc_inq_format(ncid, &format), NC_NOERR);
        EXPECT_EQ(format, NC_FORMAT_64BIT_OFFSET);

        const int nlay = fc.layered ? opt.nlay : 1;
        const size_t nvar = fc.vars.size(), nrec = fc.tflag.size();
        int tflag, recdim;
        size_t records;
        ASSERT_EQ(nc_inq_varid(ncid, "TFLAG", &tflag), NC_NOERR);
        ASSERT_EQ(nc_inq_dimid(ncid, "TSTEP", &recdim), NC_NOERR);
        ASSERT_EQ(nc_inq_dimlen(ncid, recdim, &records), NC_NOERR);
        EXPECT_EQ(records, nrec);
        // TFLAG repeats the date and time for each variable in each record, variable running
        // faster than record. With the restart's six variables, record 1 and variable 2 find their
        // date at (1 * 6 + 2) * 2 = 16 and their time at 17.
        std::vector<int> flags(nrec * nvar * 2);
        ASSERT_EQ(nc_get_var_int(ncid, tflag, flags.data()), NC_NOERR);
        for (size_t t = 0; t < nrec; ++t)
            for (size_t v = 0; v < nvar; ++v) {
                EXPECT_EQ(flags[(t * nvar + v) * 2], fc.tflag[t].date) << "record " << t << " variable " << v;
                EXPECT_EQ(flags[(t * nvar + v) * 2 + 1], fc.tflag[t].time) << "record " << t << " variable " << v;
            }

        for (const std::string& var : fc.vars) {
            int id;
            ASSERT_EQ(nc_inq_varid(ncid, var.c_str(), &id), NC_NOERR) << var;
            const double factor = var == "NO2" ? opt.no2factor : 1.0;
            std::vector<float> field((size_t)nlay * opt.nrow * opt.ncol);
            // Mismatches are counted and reported once per variable, as one misplaced field would
            // otherwise print a failure for every cell.
            size_t wrong = 0;
            for (size_t t = 0; t < nrec; ++t) {
                // One record is read at a time, in the order record, layer, row, column; the index
                // at follows the same order with the column fastest.
                size_t start[4] = {t, 0, 0, 0}, count[4] = {1, (size_t)nlay, (size_t)opt.nrow, (size_t)opt.ncol};
                ASSERT_EQ(nc_get_vara_float(ncid, id, start, count, field.data()), NC_NOERR);
                size_t at = 0;
                for (int l = 0; l < nlay; ++l)
                    for (int r = 0; r < opt.nrow; ++r)
                        for (int c = 0; c < opt.ncol; ++c, ++at) {
                            // The factor is applied in double and the product rounded to float
                            // once. Rounding before the multiplication could change the last bit
                            // and break the exact comparison.
                            float expect = fc.data[t] ? (float)(value(var, c, r, l, (int)t, opt) * factor) : 0.0f;
                            if (field[at] != expect) ++wrong;
                        }
            }
            EXPECT_EQ(wrong, 0u) << var;
        }
        if (std::string(fc.name) == "restart") {
            int id;
            ASSERT_EQ(nc_inq_varid(ncid, "NO2", &id), NC_NOERR);
            // The units are stored padded with blanks, and the padding is part of what is
            // compared.
            EXPECT_EQ(text(ncid, id, "units"), "ppbV            ");
        }
        EXPECT_EQ(nc_close(ncid), NC_NOERR);
    }
}

// Direction of each field in the vertical: +1 increasing with layer, -1 decreasing.
struct Vertical {
    const char* var;
    int sign;
};

// Works on value() alone, without files. If neighbouring layers or consecutive records agreed in
// some cell, a converter reading the wrong one could go unnoticed there, so not a single such cell
// is allowed.
TEST(CaseFields, ShowAFlippedLayerOrderOrAShiftedRecordInEveryCell)
{
    CaseOptions opt;
    opt.ncol = 9;
    opt.nrow = 9;
    const int nrec = 26;
    const std::vector<Vertical> fields = {{"JACOBM", +1}, {"DENSA_J", +1}, {"TA", -1}, {"QV", -1},
                                          {"PRES", -1},   {"DENS", -1},    {"ZH", +1}, {"ZF", +1}};
    for (const Vertical& f : fields) {
        size_t notmonotonic = 0, sameasbefore = 0;
        for (int t = 0; t < nrec; ++t)
            for (int r = 0; r < opt.nrow; ++r)
                for (int c = 0; c < opt.ncol; ++c)
                    for (int l = 0; l < opt.nlay; ++l) {
                        float here = (float)value(f.var, c, r, l, t, opt);
                        // Multiplying by the sign turns the expected direction into a positive
                        // step: a TA drop of 0.5 becomes +0.5. The negated comparison counts equal
                        // values and NaN as failures too. Values are cast to float first because
                        // distinct doubles may round to the same stored number.
                        if (l > 0 && !((here - (float)value(f.var, c, r, l - 1, t, opt)) * float(f.sign) > 0))
                            ++notmonotonic;
                        if (t > 0 && here == (float)value(f.var, c, r, l, t - 1, opt)) ++sameasbefore;
                    }
        EXPECT_EQ(notmonotonic, 0u) << f.var;
        EXPECT_EQ(sameasbefore, 0u) << f.var;
    }
    // Surface fields have no vertical order to test, so just the change from record to record is
    // checked, at layer 0.
    for (const char* var : {"PRSFC", "TEMP2", "Q2", "PBL"}) {
        size_t sameasbefore = 0;
        for (int t = 1; t < nrec; ++t)
            for (int r = 0; r < opt.nrow; ++r)
                for (int c = 0; c < opt.ncol; ++c)
                    if ((float)value(var, c, r, 0, t, opt) == (float)value(var, c, r, 0, t - 1, opt)) ++sameasbefore;
        EXPECT_EQ(sameasbefore, 0u) << var;
    }
    // Species are checked at record 0 for a strict decrease with layer; no change between records
    // is asked of them.
    for (const char* var : {"NO2", "NO", "CO", "ASO4J", "NH3"}) {
        size_t notdecreasing = 0;
        for (int r = 0; r < opt.nrow; ++r)
            for (int c = 0; c < opt.ncol; ++c)
                for (int l = 1; l < opt.nlay; ++l)
                    if (!((float)value(var, c, r, l, 0, opt) < (float)value(var, c, r, l - 1, 0, opt))) ++notdecreasing;
        EXPECT_EQ(notdecreasing, 0u) << var;
    }
}

// The grid has to be square here, because the transpose swaps row and column indices and both must
// stay in range.
TEST(CaseFields, DifferFromTheirTransposeAndTheirMirrorImages)
{
    CaseOptions opt;
    opt.ncol = 9;
    opt.nrow = 9;
    for (const char* var : {"LAT", "LON", "MSFX2", "PRSFC", "TA", "ZF", "NO2"}) {
        size_t transposed = 0, rowsflipped = 0, colsflipped = 0;
        const int l = 3, t = 5, n = opt.ncol;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                float here = (float)value(var, c, r, l, t, opt);
                if (c != r && here == (float)value(var, r, c, l, t, opt)) ++transposed;
                // The middle row is its own mirror image and is left out: with n = 9, row 4 gives
                // 2 * 4 = 8 = n - 1. The diagonal and the middle column are skipped for the same
                // reason.
                if (2 * r != n - 1 && here == (float)value(var, c, n - 1 - r, l, t, opt)) ++rowsflipped;
                if (2 * c != n - 1 && here == (float)value(var, n - 1 - c, r, l, t, opt)) ++colsflipped;
            }
        EXPECT_EQ(transposed, 0u) << var;
        EXPECT_EQ(rowsflipped, 0u) << var;
        EXPECT_EQ(colsflipped, 0u) << var;
    }
}

// The converter extrapolates PRES to the top of layer 1 and reports every cell
// where that lies above the surface pressure; the sample case must report none.
TEST(SampleCase, PressureAtTheTopOfLayerOneStaysBelowTheSurfacePressure)
{
    // Default options are the sample case itself, so changing a default in CaseOptions can make
    // this test fail.
    const CaseOptions opt;
    const float g = 9.80616f;
    size_t above = 0;
    float margin = 1e30f;
    for (int t : {0, 6, 12, 18, 23})
        for (int r = 0; r < opt.nrow; ++r)
            for (int c = 0; c < opt.ncol; ++c) {
                float psfc = (float)value("PRSFC", c, r, 0, t, opt);
                float p1 = (float)value("PRES", c, r, 0, t, opt), p2 = (float)value("PRES", c, r, 1, t, opt);
                float d1 = (float)value("DENS", c, r, 0, t, opt), d2 = (float)value("DENS", c, r, 1, t, opt);
                float zh1 = (float)value("ZH", c, r, 0, t, opt), zh2 = (float)value("ZH", c, r, 1, t, opt);
                float zf1 = (float)value("ZF", c, r, 0, t, opt);
                // Two hydrostatic estimates of the pressure at zf1: upward from the layer 1 value
                // at zh1, and downward from the layer 2 value at zh2. For example, p1 = 100000, d1
                // = 1.2 and a height difference of 20 give 100000 - 1.2 * 9.80616 * 20, about
                // 99765.
                float up = p1 - d1 * g * (zf1 - zh1), down = p2 + d2 * g * (zh2 - zf1);
                // Both estimates and their mean must lie below the surface pressure; written with
                // negations so that a NaN counts as a failure.
                if (!(up < psfc) || !(down < psfc) || !(0.5f * (up + down) < psfc)) ++above;
                // The larger estimate is the one nearer the surface pressure, so it sets the
                // margin.
                margin = std::min(margin, psfc - std::max(up, down));
            }
    EXPECT_EQ(above, 0u);
    // Asks for real distance rather than a bare pass, so that small rounding differences in the
    // converter cannot tip a cell over.
    EXPECT_GT(margin, 100.0f) << "smallest distance below PRSFC, Pa";
}

// The converter and updater infer NO2 units from the field maximum alone.
TEST(SampleCase, No2IsPositiveAndItsMaximumReadsAsPpmV)
{
    const CaseOptions opt;
    // NO2 decreases with layer, so the lowest layer is enough to find the maximum and the top
    // layer to find the minimum.
    float largest = 0.0f, smallest = 1e30f;
    for (int r = 0; r < opt.nrow; ++r)
        for (int c = 0; c < opt.ncol; ++c) {
            largest = std::max(largest, (float)value("NO2", c, r, 0, 0, opt));
            smallest = std::min(smallest, (float)value("NO2", c, r, opt.nlay - 1, 0, opt));
        }
    // The bounds keep the maximum far from what the same field would show in ppbV: 0.01 to 0.2
    // would then read 10 to 200.
    EXPECT_GT(largest, 0.01f);
    EXPECT_LT(largest, 0.2f);
    EXPECT_GT(smallest, 0.0f);
}

// A restart's variable at record 0, every layer.
std::vector<float> readfield(const std::string& path, const char* var, const CaseOptions& opt)
{
    std::vector<float> field((size_t)opt.nlay * opt.nrow * opt.ncol);
    int ncid, id;
    // EXPECT is used throughout because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one. After a failed read the caller still gets a vector of
    // full size.
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
    EXPECT_EQ(nc_inq_varid(ncid, var, &id), NC_NOERR) << var;
    size_t start[4] = {0, 0, 0, 0}, count[4] = {1, (size_t)opt.nlay, (size_t)opt.nrow, (size_t)opt.ncol};
    EXPECT_EQ(nc_get_vara_float(ncid, id, start, count, field.data()), NC_NOERR) << var;
    EXPECT_EQ(nc_close(ncid), NC_NOERR);
    return field;
}

// Whole file content for byte-by-byte comparison; binary mode keeps the bytes untranslated.
std::string bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An ensemble's members: the same met, valid time and other species; NO2 the base times the member's own
// smooth factor, within 4 per cent, different from every other member's, and the same on every run.
TEST(EnsembleCase, MembersDifferOnlyInNo2ByTheirOwnReproducibleSmoothFactor)
{
    CaseOptions opt = smallcase();
    // Back to 1, because the stored NO2 is compared below with value() directly, without the
    // factor.
    opt.no2factor = 1.0;
    // The runner tests' grid: a wave across the domain changes a few per cent from cell to cell at most.
    opt.ncol = 23;
    opt.nrow = 17;
    const int members = 3;
    const std::string root = ::testing::TempDir() + "/casegen_members", again = root + "_again";
    const std::string single = root + "_single";
    // Leftovers of an earlier run must go first, since the test also checks that certain files do
    // not exist.
    for (const std::string& dir : {root, again, single}) std::filesystem::remove_all(dir);
    // Three cases are written: two identical ensembles to show reproducibility, and one without
    // members that supplies the unperturbed base.
    ASSERT_EQ(casegen::writecase(root, opt, true, members), NC_NOERR);
    ASSERT_EQ(casegen::writecase(again, opt, true, members), NC_NOERR);
    ASSERT_EQ(casegen::writecase(single, opt, true), NC_NOERR);
    const casegen::CasePaths paths = casegen::casepaths(root, opt, true);
    EXPECT_FALSE(std::filesystem::exists(paths.restart)) << "members' restarts take the place of the one restart";
    EXPECT_FALSE(std::filesystem::exists(single + "/restart/m1")) << "no member folder without members";
    EXPECT_EQ(bytes(paths.met3d), bytes(casegen::casepaths(single, opt, true).met3d));

    const std::vector<float> base = readfield(single + "/restart/CGRID.nc", "NO2", opt);
    std::vector<std::vector<float>> no2;
    for (int m = 1; m <= members; ++m) {
        SCOPED_TRACE("member " + std::to_string(m));
        const std::string path = casegen::memberrestart(root, m);
        EXPECT_EQ(path, root + "/restart/m" + std::to_string(m) + "/CGRID.nc");
        // Comparing bytes covers the header as well as the data, so nothing that varies between
        // runs may enter the file.
        EXPECT_EQ(bytes(path), bytes(casegen::memberrestart(again, m))) << "a member is the same on every run";
        for (const char* var : {"O3", "NO", "NH3"})
            EXPECT_EQ(readfield(path, var, opt), readfield(single + "/restart/CGRID.nc", var, opt)) << var;
        no2.push_back(readfield(path, "NO2", opt));
        // A copy carries the member number, so that value() includes this member's factor while
        // opt goes on describing the shared case.
        CaseOptions one = opt;
        one.member = m;
        size_t wrong = 0, at = 0;
        double largest = 0.0;
        for (int l = 0; l < opt.nlay; ++l)
            for (int r = 0; r < opt.nrow; ++r)
                for (int c = 0; c < opt.ncol; ++c, ++at) {
                    if (no2.back()[at] != (float)value("NO2", c, r, l, 0, one)) ++wrong;
                    // Recovers the perturbation from the stored fields: 0.0515 over a base of 0.05
                    // gives 0.03. This relies on the base being nonzero in every cell.
                    const double relative = (double)no2.back()[at] / base[at] - 1.0;
                    largest = std::max(largest, std::fabs(relative));
                    // Smooth: neighbours along a row differ by a small part of the largest factor.
                    if (c > 0) {
                        // The cell before this one in memory is the left neighbour just when c >
                        // 0; in column 0 it would belong to the previous row.
                        const double left = (double)no2.back()[at - 1] / base[at - 1] - 1.0;
                        EXPECT_LT(std::fabs(relative - left), 0.02) << c << "," << r << "," << l;
                    }
                }
        EXPECT_EQ(wrong, 0u) << "NO2 is value() of the member";
        // The small allowance is for rounding, since both fields were stored as float before the
        // division.
        EXPECT_LE(largest, 0.04 + 1e-6);
        EXPECT_GT(largest, 0.01) << "a perturbation of a few per cent";
    }
    // Each pair of members is compared once: 1-2, 1-3 and 2-3.
    for (int a = 0; a < members; ++a)
        for (int b = a + 1; b < members; ++b) {
            size_t same = 0;
            for (size_t i = 0; i < base.size(); ++i) same += no2[(size_t)a][i] == no2[(size_t)b][i];
            // Chance agreement in a few cells is tolerated. With 6 * 17 * 23 = 2346 cells the
            // limit is 2346 / 20 = 117, so fewer than 117 may be equal.
            EXPECT_LT(same, base.size() / 20) << "members " << a + 1 << " and " << b + 1;
        }
}

}  // namespace
