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

namespace {

std::string captured(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(No2Units, UnitIsToldByTheLargestValue)
{
    const struct {
        float max;
        float factor;
        const char* lines;  // what follows the "no2 max" line, before any "no2 in ppmv" line
    } cases[] = {
        {40.0f, 0.001f, "convert no2 in ppbV to ppmV for GSI\n"},
        {4.0001f, 0.001f, "convert no2 in ppbV to ppmV for GSI\n"},
        {4.0f, 1.0f, "no2 from NMMB-CMAQ is in ppmv good for GSI\n"},
        {0.05f, 1.0f, "no2 from NMMB-CMAQ is in ppmv good for GSI\n"},
        {0.004f, 1.0f, ""},  // silent between the thresholds, both ends included
        {0.001f, 1.0f, ""},
        {1e-5f, 1.0f, ""},
        {4e-8f, 1000000.0f, "convert no2 in ppv to ppmv for GSI\n"},
        {0.0f, 1000000.0f, "convert no2 in ppv to ppmv for GSI\n"},
    };
    for (const auto& c : cases) {
        // Largest value in the middle of a field, so the whole field is searched.
        std::vector<float> no2 = {c.max * 0.5f, c.max * 0.25f, c.max, c.max * 0.75f};
        const std::vector<float> before = no2;
        const std::string out = captured([&] { no2units(long(no2.size()), no2.data()); });
        ASSERT_EQ(out.rfind("no2 max ", 0), 0u) << out;
        const std::string rest = out.substr(out.find('\n') + 1);
        EXPECT_EQ(rest.substr(0, std::string(c.lines).size()), c.lines) << c.max;
        for (size_t i = 0; i < no2.size(); ++i) EXPECT_EQ(no2[i], before[i] * c.factor) << c.max;
        if (c.factor != 1.0f) {
            EXPECT_NE(rest.find("no2 in ppmv "), std::string::npos) << out;
        } else {
            EXPECT_EQ(rest, c.lines) << c.max;
        }
    }
}

TEST(No2Units, AFieldWithoutANumberTakesNoUnit)
{
    std::vector<float> no2(5, NAN);
    const std::string out = captured([&] { no2units(long(no2.size()), no2.data()); });
    EXPECT_EQ(out, "no2 max nan\n");
    for (float v : no2) EXPECT_TRUE(std::isnan(v));
}

TEST(FieldSummaries, LargestAndSmallestPassOverWhatIsNotANumber)
{
    const float big = FLT_MAX;
    const struct {
        std::vector<float> a;
        float max, min;  // NAN: not a number expected
    } cases[] = {
        {{3.0f, -1.0f, 2.0f}, 3.0f, -1.0f},
        {{NAN, 3.0f, NAN, -1.0f}, 3.0f, -1.0f},
        {{-big, -big}, -big, -big},
        {{NAN, NAN}, NAN, NAN},
        {{}, -big, big},  // an empty field
    };
    for (const auto& c : cases) {
        float hi = 0, lo = 0;
        rangeof(c.a.data(), c.a.size(), hi, lo);
        const float m = maxof(c.a.data(), c.a.size());
        for (float got : {hi, m})
            EXPECT_TRUE(std::isnan(c.max) ? std::isnan(got) : got == c.max) << got << " for " << c.a.size();
        EXPECT_TRUE(std::isnan(c.min) ? std::isnan(lo) : lo == c.min) << lo << " for " << c.a.size();
    }
}

TEST(EchoNumbers, ShortestTextThatReadsBackAsTheSameFloat)
{
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {73401.8f, "73401.8"},
        {std::nextafter(73401.8f, INFINITY), "73401.805"},  // one unit in the last place above
        {std::nextafter(4.0f, INFINITY), "4.0000005"},
        {-FLT_MAX, "-3.4028235e+38"},  // the summaries of an empty field
        {FLT_MAX, "3.4028235e+38"},
        {12000.0205f, "12000.0205"},  // nine significant digits
        {12000.0f, "12000"},
        {0.004f, "0.004"},
        {1e-45f, "1e-45"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {NAN, "nan"},
        {-NAN, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(floattext(c.value), c.text) << c.text;
}

TEST(EchoNumbers, EveryFloatReadsBackBitForBit)
{
    // A sweep over the bit patterns, every exponent and sign included.
    for (std::uint64_t bits = 0; bits <= UINT32_MAX; bits += 65521) {
        const std::uint32_t b = std::uint32_t(bits);
        float v;
        std::memcpy(&v, &b, sizeof v);
        if (std::isnan(v)) continue;
        const std::string text = floattext(v);
        const float back = std::strtof(text.c_str(), nullptr);
        std::uint32_t backbits;
        std::memcpy(&backbits, &back, sizeof back);
        ASSERT_EQ(backbits, b) << text;
        char nine[32];
        ASSERT_LE(text.size(), std::size_t(std::snprintf(nine, sizeof nine, "%.9g", double(v)))) << text;
    }
}

TEST(EchoNumbers, EchoLinesNeverContradictThemselves)
{
    const float psfc = 73401.8f;
    const float above = std::nextafter(psfc, INFINITY);
    const float zero = 0.0f, ten = 10.0f;
    float p[2] = {psfc, 0.0f};
    std::vector<float> no2 = {1.0f, std::nextafter(4.0f, INFINITY)};
    const struct {
        const char* name;
        std::function<void()> run;
        const char* lines;
    } cases[] = {
        {"a cell above the surface pressure by one unit in the last place",
         [&] { fullpressure(1, 1, 1, &psfc, &above, &zero, &zero, &ten, p); },
         "psfc 73401.8 73401.8\nsurface problem 1 1 73401.805 psfc 73401.8\npsol sfc 73401.8\n"},
        {"a maximum one step above 4", [&] { no2units(long(no2.size()), no2.data()); },
         "no2 max 4.0000005\nconvert no2 in ppbV to ppmV for GSI\nno2 in ppmv 0.0040000007\n"},
        {"an empty field", [] { echorange("no2diff", nullptr, 0); }, "no2diff -3.4028235e+38 3.4028235e+38\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(captured(c.run), c.lines) << c.name;
}

TEST(FullPressure, EqualNeighboursGiveTheirCommonPressureHalfway)
{
    // Two layers, one cell: equal pressure and density, full level 1 halfway between the middles.
    const float psfc[1] = {101000.0f};
    const float pdash[2] = {90000.0f, 90000.0f};
    const float dens[2] = {1.1f, 1.1f};
    const float zh[2] = {100.0f, 300.0f};
    const float zf[2] = {200.0f, 400.0f};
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
            sum[k] += pdash[k * n + c];
        }
    float sigma[2];
    layersigma(nc, nr, nl, pdash.data(), sigma);
    for (int k = 0; k < nl; ++k) EXPECT_NEAR(sigma[k], sum[k] / n / 101300.0, 1e-6) << k;
}

TEST(GridFields, MapScaleFactorAndScaledSpacing)
{
    const float msfx2[3] = {1.0f, 1.0201f, 0.9801f};
    float mapfacm[3], dxy[3];
    gridfields(3, 1, 12000.0f, msfx2, mapfacm, dxy);
    const float expect[3] = {1.0f, 1.01f, 0.99f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(mapfacm[i], expect[i], 1e-6);
        EXPECT_NEAR(dxy[i], 12000.0f / expect[i], 1e-2);
    }
}

TEST(IntegerFields, FixedFieldIgnoresBlanksAndTakesOneSign)
{
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"2020070112", true, 2020070112}, {"          ", true, 0},        {"", true, 0},
        {" 2020 0701", true, 20200701},   {"-12", true, -12},            {"+7", true, 7},
        {"2020x70112", false, 0},         {"2147483648", false, 0},      {"12-3", false, 0},
        {"-2147483648", true, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        int v = -1;
        EXPECT_EQ(intfield(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(IntegerFields, FreeFormReadsTheFirstItem)
{
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"12", true, 12},  {"  0012  ", true, 12}, {"12 abc", true, 12}, {"7,8", true, 7},
        {"abc", false, 0}, {"1.5", false, 0},       {"12abc", false, 0}, {"-3", true, -3},
        {"\t12\t", true, 12}, {"-", false, 0},      {"+ 5", false, 0},
    };
    for (const auto& c : cases) {
        int v = -1;
        EXPECT_EQ(freeint(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}
