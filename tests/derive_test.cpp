// The converter's numerics: NO2 unit normalisation, full-level pressure,
// layer sigma values, map-scale fields, and the reading of integer fields.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmaqfile.h"
#include "converter.h"
#include "driver.h"
#include "floattext.h"
#include "support.h"

namespace {

// Runs f with standard output diverted into gtest's buffer and returns what it printed. gtest
// allows one such capture at a time, so f must not call captured itself.
std::string captured(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

namespace {

struct No2Maximum {
    const char* name;
    float max;
    // A factor of 1 means that no2units must leave the field as it is.
    float factor;
    const char* lines;  // what follows the "no2 max" line, before any "no2 in ppmv" line
};

// The rows sit on both sides of the unit thresholds. 4 still counts as ppmV, while 4.0001 is taken
// for ppbV and scaled by 0.001 to about 0.004; 4e-8 is taken for ppV and scaled by 1000000 to
// 0.04. Zero falls in the ppV branch too, where scaling leaves it zero.
const No2Maximum MAXIMA[] = {
    {"ppbV, far above 4", 40.0f, 0.001f, "convert no2 in ppbV to ppmV for GSI\n"},
    {"ppbV, just above 4", 4.0001f, 0.001f, "convert no2 in ppbV to ppmV for GSI\n"},
    {"ppmV, at 4", 4.0f, 1.0f, "no2 from NMMB-CMAQ is in ppmv good for GSI\n"},
    {"ppmV, a twentieth", 0.05f, 1.0f, "no2 from NMMB-CMAQ is in ppmv good for GSI\n"},
    {"silent, at the upper end", 0.004f, 1.0f, ""},  // silent between the thresholds, both ends included
    {"silent, between the ends", 0.001f, 1.0f, ""},
    {"silent, at the lower end", 1e-5f, 1.0f, ""},
    {"ppV, below the lower end", 4e-8f, 1000000.0f, "convert no2 in ppv to ppmv for GSI\n"},
    {"ppV, zero", 0.0f, 1000000.0f, "convert no2 in ppv to ppmv for GSI\n"},
};

class No2Unit : public testing::TestWithParam<No2Maximum> {};

}  // namespace

TEST_P(No2Unit, UnitIsToldByTheLargestValue)
{
    const No2Maximum& c = GetParam();
    // Largest value in the middle of a field, so the whole field is searched.
    std::vector<float> no2 = {c.max * 0.5f, c.max * 0.25f, c.max, c.max * 0.75f};
    const std::vector<float> before = no2;
    const std::string out = captured([&] { no2units(long(no2.size()), no2.data()); });
    ASSERT_EQ(out.rfind("no2 max ", 0), 0u) << out;
    const std::string rest = out.substr(out.find('\n') + 1);
    // An empty c.lines matches here whatever follows; for the silent rows it is the exact
    // comparison in the else branch that proves nothing more was printed.
    EXPECT_EQ(rest.substr(0, std::string(c.lines).size()), c.lines) << c.max;
    // Exact equality holds because the expected value is the same float product; dividing by 1000
    // instead of multiplying by 0.001f could differ in the last bit.
    for (size_t i = 0; i < no2.size(); ++i) EXPECT_EQ(no2[i], before[i] * c.factor) << c.max;
    if (c.factor != 1.0f) {
        EXPECT_NE(rest.find("no2 in ppmv "), std::string::npos) << out;
    } else {
        EXPECT_EQ(rest, c.lines) << c.max;
    }
}

INSTANTIATE_TEST_SUITE_P(Maxima, No2Unit, testing::ValuesIn(MAXIMA),
                         [](const testing::TestParamInfo<No2Maximum>& param) { return casename(param.param.name); });

// NaN times a factor is still NaN, so the values cannot show whether a unit was chosen; the exact
// output, with no conversion line after the maximum, does.
TEST(No2Units, AFieldWithoutANumberTakesNoUnit)
{
    std::vector<float> no2(5, NAN);
    const std::string out = captured([&] { no2units(long(no2.size()), no2.data()); });
    EXPECT_EQ(out, "no2 max nan\n");
    for (float v : no2) EXPECT_TRUE(std::isnan(v));
}

namespace {

const float BIG = FLT_MAX;

struct Field {
    const char* name;
    std::vector<float> a;
    // NaN compares unequal to itself, so the test treats NAN here as a marker and asks isnan of
    // the result.
    float max, min;  // NAN: not a number expected
};

// The row of -BIG values catches a maximum search that starts from 0 or FLT_MIN. The empty field
// yields the inverted range -BIG, BIG, which differs from the NaN given for a field that has
// values but no numbers.
const Field FIELDS[] = {
    {"numbers", {3.0f, -1.0f, 2.0f}, 3.0f, -1.0f},
    {"numbers among what is not a number", {NAN, 3.0f, NAN, -1.0f}, 3.0f, -1.0f},
    {"the most negative float", {-BIG, -BIG}, -BIG, -BIG},
    {"nothing but what is not a number", {NAN, NAN}, NAN, NAN},
    {"an empty field", {}, -BIG, BIG},
};

class FieldSummaries : public testing::TestWithParam<Field> {};

}  // namespace

TEST_P(FieldSummaries, LargestAndSmallestPassOverWhatIsNotANumber)
{
    const Field& c = GetParam();
    float hi = 0, lo = 0;
    rangeof(c.a.data(), c.a.size(), hi, lo);
    const float m = maxof(c.a.data(), c.a.size());
    for (float got : {hi, m})
        EXPECT_TRUE(std::isnan(c.max) ? std::isnan(got) : got == c.max) << got << " for " << c.a.size();
    EXPECT_TRUE(std::isnan(c.min) ? std::isnan(lo) : lo == c.min) << lo << " for " << c.a.size();
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldSummaries, testing::ValuesIn(FIELDS),
                         [](const testing::TestParamInfo<Field>& param) { return casename(param.param.name); });

namespace {

struct FloatText {
    const char* name;
    float value;
    const char* text;
};

// Floats near 73401.8 lie 0.0078125 apart: 73401.8 is stored as 73401.796875 and its upper
// neighbour as 73401.8046875, so the neighbour needs the digits 73401.805 to be told apart. For
// 12000.0205 the eight-digit roundings 12000.02 and 12000.021 both read back as other floats,
// hence nine digits.
const FloatText TEXTS[] = {
    {"a surface pressure", 73401.8f, "73401.8"},
    {"one unit in the last place above it", std::nextafter(73401.8f, INFINITY), "73401.805"},
    {"one step above 4", std::nextafter(4.0f, INFINITY), "4.0000005"},
    {"the most negative float", -FLT_MAX, "-3.4028235e+38"},  // the summaries of an empty field
    {"the largest float", FLT_MAX, "3.4028235e+38"},
    {"nine significant digits", 12000.0205f, "12000.0205"},
    {"a whole number", 12000.0f, "12000"},
    {"a fraction", 0.004f, "0.004"},
    {"the smallest subnormal", 1e-45f, "1e-45"},
    {"zero", 0.0f, "0"},
    {"minus zero", -0.0f, "-0"},
    {"infinity", INFINITY, "inf"},
    {"minus infinity", -INFINITY, "-inf"},
    {"not a number", NAN, "nan"},
    {"not a number with its sign set", -NAN, "nan"},
};

class EchoNumber : public testing::TestWithParam<FloatText> {};

}  // namespace

TEST_P(EchoNumber, ShortestTextThatReadsBackAsTheSameFloat)
{
    const FloatText& c = GetParam();
    EXPECT_EQ(floattext(c.value), c.text) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Values, EchoNumber, testing::ValuesIn(TEXTS),
                         [](const testing::TestParamInfo<FloatText>& param) { return casename(param.param.name); });

TEST(EchoNumbers, EveryFloatReadsBackBitForBit)
{
    // A sweep over the bit patterns, every exponent and sign included.
    for (std::uint64_t bits = 0; bits <= UINT32_MAX; bits += 65521) {
        // The counter has 64 bits because a 32-bit one would wrap past UINT32_MAX and the loop
        // would never end. The step of 65521 visits about 128 patterns for each exponent and sign.
        const std::uint32_t b = std::uint32_t(bits);
        float v;
        std::memcpy(&v, &b, sizeof v);
        // The text nan carries neither the sign nor the payload bits, so a NaN cannot come back
        // bit for bit.
        if (std::isnan(v)) continue;
        const std::string text = floattext(v);
        const float back = std::strtof(text.c_str(), nullptr);
        std::uint32_t backbits;
        std::memcpy(&backbits, &back, sizeof back);
        ASSERT_EQ(backbits, b) << text;
        char nine[32];
        // Nine significant digits are enough to identify a float, so the shortest text may not be
        // longer than the %.9g form.
        ASSERT_LE(text.size(), std::size_t(std::snprintf(nine, sizeof nine, "%.9g", double(v)))) << text;
    }
}

namespace {

// Each case sets up its own values: a run may change them.
struct EchoCase {
    const char* name;
    std::function<void()> run;
    const char* lines;
};

const EchoCase ECHOES[] = {
    {"a cell above the surface pressure by one unit in the last place",
     [] {
         // With zero density the extrapolation adds nothing, so the full level equals the layer
         // pressure, one float step above psfc. Printed with six digits both would read 73401.8
         // and the line would report a problem between equal numbers.
         const float psfc = 73401.8f;
         const float above = std::nextafter(psfc, INFINITY);
         const float zero = 0.0f, ten = 10.0f;
         float p[2] = {psfc, 0.0f};
         fullpressure(1, 1, 1, &psfc, &above, &zero, &zero, &ten, p);
     },
     "psfc 73401.8 73401.8\nsurface problem 1 1 73401.805 psfc 73401.8\npsol sfc 73401.8\n"},
    {"a maximum one step above 4",
     [] {
         std::vector<float> no2 = {1.0f, std::nextafter(4.0f, INFINITY)};
         no2units(long(no2.size()), no2.data());
     },
     "no2 max 4.0000005\nconvert no2 in ppbV to ppmV for GSI\nno2 in ppmv 0.0040000007\n"},
    {"an empty field", [] { echorange("no2diff", nullptr, 0); }, "no2diff -3.4028235e+38 3.4028235e+38\n"},
};

class EchoLine : public testing::TestWithParam<EchoCase> {};

}  // namespace

TEST_P(EchoLine, EchoLinesNeverContradictThemselves)
{
    const EchoCase& c = GetParam();
    EXPECT_EQ(captured(c.run), c.lines) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Lines, EchoLine, testing::ValuesIn(ECHOES),
                         [](const testing::TestParamInfo<EchoCase>& param) { return casename(param.param.name); });

TEST(FullPressure, EqualNeighboursGiveTheirCommonPressureHalfway)
{
    // Two layers, one cell: equal pressure and density, full level 1 halfway between the middles.
    const float psfc[1] = {101000.0f};
    // From below, level 1 is 90000 - 1.1*9.80616*100, from above 90000 + the same 1078.68, so
    // their mean is 90000 again. The top level has no layer above it and keeps the one-sided
    // 88921.32.
    const float pdash[2] = {90000.0f, 90000.0f};
    const float dens[2] = {1.1f, 1.1f};
    const float zh[2] = {100.0f, 300.0f};
    const float zf[2] = {200.0f, 400.0f};
    // The caller supplies the surface pressure as level 0; fullpressure fills the nl levels above
    // it.
    float p[3] = {psfc[0], 0, 0};
    captured([&] { fullpressure(1, 1, 2, psfc, pdash, dens, zh, zf, p); });
    EXPECT_FLOAT_EQ(p[1], 90000.0f);
    EXPECT_FLOAT_EQ(p[0], 101000.0f);  // the surface level is not extrapolated
    EXPECT_FLOAT_EQ(p[2], 90000.0f - 1.1f * 9.80616f * 100.0f);
}

TEST(FullPressure, LevelsFollowTheHydrostaticExtrapolationCellByCell)
{
    // Three columns by two rows by three layers with distinct values everywhere.
    const int nc = 3, nr = 2, nl = 3, n = nc * nr;
    std::vector<float> psfc(n), pdash(n * nl), dens(n * nl), zh(n * nl), zf(n * nl);
    for (int k = 0; k < nl; ++k)
        for (int c = 0; c < n; ++c) {
            const int i = k * n + c;
            pdash[i] = 100000.0f - 9000.0f * float(k) - 37.0f * float(c);
            dens[i] = 1.2f - 0.1f * float(k) + 0.01f * float(c);
            zh[i] = 50.0f + 400.0f * float(k) + 3.0f * float(c);
            zf[i] = 100.0f + 400.0f * float(k) + 5.0f * float(c);
        }
    for (int c = 0; c < n; ++c) psfc[c] = 101000.0f + float(c);
    std::vector<float> p(n * (nl + 1));
    std::copy(psfc.begin(), psfc.end(), p.begin());
    captured([&] { fullpressure(nc, nr, nl, psfc.data(), pdash.data(), dens.data(), zh.data(), zf.data(), p.data()); });

    const double g = 9.80616;
    for (int c = 0; c < n; ++c) {
        for (int k = 1; k < nl; ++k) {
            const int lo = (k - 1) * n + c, hi = k * n + c;
            // Reference value in double: the lower layer is extrapolated up to the interface and
            // the upper one down to it, then averaged. For cell 0, level 1: 100000 - 1.2*g*50 =
            // 99411.63 and 91000 + 1.1*g*350 = 94775.37, mean 97093.50.
            const double up = pdash[lo] - dens[lo] * g * (zf[lo] - zh[lo]);
            const double down = pdash[hi] + dens[hi] * g * (zh[hi] - zf[lo]);
            EXPECT_NEAR(p[k * n + c], 0.5 * (up + down), 0.02) << "cell " << c << " level " << k;
        }
        const int top = (nl - 1) * n + c;
        EXPECT_NEAR(p[nl * n + c], pdash[top] - dens[top] * g * (zf[top] - zh[top]), 0.02) << c;
    }
}

TEST(FullPressure, CellsAboveTheSurfacePressureAreReportedByColumnAndRow)
{
    // Two columns, two rows, one layer: the top of layer 1 is pdash - dens*g*(zf-zh).
    const float psfc[4] = {100000.0f, 100000.0f, 100000.0f, 100000.0f};
    // Cell (2,2) has no density, so its level equals its layer pressure exactly.
    const float pdash[4] = {99000.0f, 100000.0f + 9.80616f * 10.0f + 5.0f, 99000.0f, 100000.0f};
    // Cells are numbered from 1 with the column running fastest, so index 1 is cell (2,1): its
    // level is 100103.06 - 98.06 = 100005, which is 5 above the surface pressure.
    const float dens[4] = {1.0f, 1.0f, 1.0f, 0.0f};
    const float zh[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float zf[4] = {10.0f, 10.0f, 10.0f, 10.0f};
    float p[8] = {100000.0f, 100000.0f, 100000.0f, 100000.0f};
    const std::string out = captured([&] { fullpressure(2, 2, 1, psfc, pdash, dens, zh, zf, p); });
    // Cell (2,1) lies above; cell (2,2) equals the surface pressure and is not reported.
    EXPECT_NE(out.find("surface problem 2 1 "), std::string::npos) << out;
    EXPECT_EQ(out.find("surface problem 2 2 "), std::string::npos) << out;
    EXPECT_EQ(out.find("surface problem 1 "), std::string::npos) << out;
    EXPECT_NE(out.find("psol sfc 1e+05\n"), std::string::npos) << out;
}

TEST(LayerSigma, LayerMeanPressureOverTheReferencePressure)
{
    const int nc = 4, nr = 3, nl = 2, n = nc * nr;
    std::vector<float> pdash(n * nl);
    double sum[2] = {0, 0};
    for (int k = 0; k < nl; ++k)
        for (int c = 0; c < n; ++c) {
            pdash[k * n + c] = 95000.0f - 40000.0f * float(k) + 100.0f * float(c);
            // Layer 0 averages 95000 + 100*5.5 = 95550, which over 101300 gives 0.9432; layer 1
            // averages 55550 and gives 0.5484.
            sum[k] += pdash[k * n + c];
        }
    float sigma[2];
    layersigma(nc, nr, nl, pdash.data(), sigma);
    for (int k = 0; k < nl; ++k) EXPECT_NEAR(sigma[k], sum[k] / n / 101300.0, 1e-6) << k;
}

TEST(GridFields, MapScaleFactorAndScaledSpacing)
{
    // The inputs are squares of the expected factors, 1.01*1.01 = 1.0201 and 0.99*0.99 = 0.9801,
    // so gridfields must take the root; the spacing for 1.01 becomes 12000/1.01 = 11881.19.
    const float msfx2[3] = {1.0f, 1.0201f, 0.9801f};
    float mapfacm[3], dxy[3];
    gridfields(3, 1, 12000.0f, msfx2, mapfacm, dxy);
    const float expect[3] = {1.0f, 1.01f, 0.99f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(mapfacm[i], expect[i], 1e-6);
        EXPECT_NEAR(dxy[i], 12000.0f / expect[i], 1e-2);
    }
}

namespace {

struct IntegerText {
    const char* name;
    const char* text;
    bool ok;
    int value;
};

// In a fixed field blanks vanish wherever they stand, so a blank or empty field reads as 0 and "
// 2020 0701" as 20200701. A sign counts at the front alone, and values beyond int are refused
// rather than wrapped.
const IntegerText FIXEDTEXTS[] = {
    {"a date", "2020070112", true, 2020070112},
    {"blanks", "          ", true, 0},
    {"nothing", "", true, 0},
    {"blanks inside", " 2020 0701", true, 20200701},
    {"a minus sign", "-12", true, -12},
    {"a plus sign", "+7", true, 7},
    {"a letter inside", "2020x70112", false, 0},
    {"one above the largest int", "2147483648", false, 0},
    {"a sign inside", "12-3", false, 0},
    {"the smallest int", "-2147483648", true, -2147483647 - 1},
};

// In free form a blank, tab or comma ends the first item and the rest is ignored: 12 abc gives 12,
// but 12abc is one bad item. A blank between the sign and its digits is an error.
const IntegerText FREETEXTS[] = {
    {"a number", "12", true, 12},
    {"leading zeros among blanks", "  0012  ", true, 12},
    {"a word after a blank", "12 abc", true, 12},
    {"two items", "7,8", true, 7},
    {"a word", "abc", false, 0},
    {"a fraction", "1.5", false, 0},
    {"letters glued on", "12abc", false, 0},
    {"a minus sign", "-3", true, -3},
    {"tabs around", "\t12\t", true, 12},
    {"a sign alone", "-", false, 0},
    {"a blank after the sign", "+ 5", false, 0},
};

// Separate fixture classes keep each table with its own reader; a shared one would run both tables
// through both tests.
class FixedIntegerField : public testing::TestWithParam<IntegerText> {};
class FreeIntegerField : public testing::TestWithParam<IntegerText> {};

}  // namespace

TEST_P(FixedIntegerField, FixedFieldIgnoresBlanksAndTakesOneSign)
{
    const IntegerText& c = GetParam();
    int v = -1;
    EXPECT_EQ(intfield(c.text, v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, FixedIntegerField, testing::ValuesIn(FIXEDTEXTS),
                         [](const testing::TestParamInfo<IntegerText>& param) { return casename(param.param.name); });

TEST_P(FreeIntegerField, FreeFormReadsTheFirstItem)
{
    const IntegerText& c = GetParam();
    int v = -1;
    EXPECT_EQ(freeint(c.text, v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, FreeIntegerField, testing::ValuesIn(FREETEXTS),
                         [](const testing::TestParamInfo<IntegerText>& param) { return casename(param.param.name); });
