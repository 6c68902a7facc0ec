// The field summaries against plain loops over the cells in order: the same
// bits, whatever lane a value falls in and however long the field is.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fieldscan.h"
#include "support.h"

namespace {

const float FILL = 9.9692099683868690e+36f;

uint32_t bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// What the summaries were as plain loops.
void plainrange(const std::vector<float>& a, float& hi, float& lo)
{
    hi = -FLT_MAX;
    lo = FLT_MAX;
    for (float v : a) {
        if (v > hi) hi = v;
        if (v < lo) lo = v;
    }
    if (hi == -FLT_MAX && lo == FLT_MAX && !a.empty()) hi = lo = NAN;
}

struct Field {
    const char* name;
    std::vector<float> a;
};

std::vector<float> randomfield(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(n);
    for (float& v : a) v = u(gen);
    return a;
}

std::vector<float> withzeros(float first, float second)
{
    // The largest value is a zero, the first zero and the second in different lanes.
    std::vector<float> a = {-3.0f, first, -2.0f, -1.0f, second, -5.0f, -4.0f, -6.0f, -7.0f};
    return a;
}

const Field FIELDS[] = {
    {"an empty field", {}},
    {"one cell", {2.5f}},
    {"a field shorter than the lanes", {1.0f, -2.0f, 3.0f}},
    {"the largest value in the last cell after the lanes", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"the largest zero is positive, a negative zero after it in an earlier lane", withzeros(0.0f, -0.0f)},
    {"the largest zero is negative, a positive zero after it in an earlier lane", withzeros(-0.0f, 0.0f)},
    {"the smallest value is a zero of either sign", {0.5f, 0.0f, 2.0f, 3.0f, -0.0f, 1.0f}},
    {"not a number among numbers", {NAN, 3.0f, NAN, -1.0f, NAN, NAN, 7.0f, NAN, NAN}},
    {"nothing but what is not a number", {NAN, NAN, NAN, NAN, NAN}},
    {"infinities and netCDF's fill value", {1.0f, INFINITY, 2.0f, FILL, -INFINITY, 0.5f, 3.0f, 4.0f}},
    {"the most negative float", {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX}},
    {"positive values, a zero in the second block", {1, 2, 3, 4, 5, 6, 0.0f, 8, NAN}},
    {"a thousand and three random values", randomfield(1003, 7)},
};

class Summaries : public testing::TestWithParam<Field> {};

}  // namespace

TEST_P(Summaries, HoldTheBitsOfPlainLoops)
{
    const std::vector<float>& a = GetParam().a;
    const std::size_t n = a.size();
    float hi, lo, phi, plo;
    rangeof(a.data(), n, hi, lo);
    plainrange(a, phi, plo);
    EXPECT_EQ(bits(hi), bits(phi)) << hi << " against " << phi;
    EXPECT_EQ(bits(lo), bits(plo)) << lo << " against " << plo;
    const float m = maxof(a.data(), n);
    EXPECT_EQ(bits(m), bits(n == 0 ? -FLT_MAX : phi)) << m;

    const AnalysisScan s = scananalysis(a.data(), n, FILL);
    long bad = 0, first = -1;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(a[i]) || a[i] == FILL) {
            if (first < 0) first = long(i);
            ++bad;
        }
    EXPECT_EQ(bits(s.max), bits(phi));
    EXPECT_EQ(bits(s.min), bits(plo));
    EXPECT_EQ(s.bad, bad);
    EXPECT_EQ(s.firstbad, first);

    for (bool positive : {false, true}) {
        std::size_t unfit = 0;
        while (unfit < n && std::isfinite(a[unfit]) && a[unfit] != FILL && !(positive && a[unfit] <= 0.0f)) ++unfit;
        EXPECT_EQ(firstunfit(a.data(), n, FILL, positive), unfit) << (positive ? "positive" : "any sign");
    }

    // Against the field in reverse: the largest difference, passing over what is not a number.
    const std::vector<float> b(a.rbegin(), a.rend());
    float pd = 0.0f;
    for (std::size_t i = 0; i < n; ++i) pd = std::max(pd, std::abs(a[i] - b[i]));
    EXPECT_EQ(bits(maxdifference(a.data(), b.data(), n)), bits(pd));
}

TEST_P(Summaries, OfAnIncrementInLayersHoldTheBitsOfOnePlainLoop)
{
    // The field as the increment, the background its reverse; three layers of uneven length.
    const std::vector<float>& d = GetParam().a;
    const std::size_t n = d.size();
    const std::vector<float> b(d.rbegin(), d.rend());
    // The analysis writes back what is stored, but in the last cell of an odd field.
    std::vector<float> a(b.begin(), b.end());
    if (n % 2 == 1) a[n - 1] += 1.0f;
    const float factor = 1.0f;

    float phi, plo, pabs = 0.0f;
    bool pchanges = false, pnan = false;
    plainrange(d, phi, plo);
    for (std::size_t i = 0; i < n; ++i) {
        pchanges |= !(a[i] * factor == b[i]);
        pnan |= std::isnan(d[i]);
        if (std::abs(d[i]) > pabs) pabs = std::abs(d[i]);
    }
    IncrementScan s = startincrement();
    const std::size_t cuts[] = {0, n / 3, n / 3 + (n + 1) / 4, n};
    for (int k = 0; k < 3; ++k)
        scanincrement(a.data() + cuts[k], b.data() + cuts[k], d.data() + cuts[k], cuts[k + 1] - cuts[k], factor, s);
    endincrement(s, n);
    EXPECT_EQ(bits(s.max), bits(phi)) << s.max << " against " << phi;
    EXPECT_EQ(bits(s.min), bits(plo)) << s.min << " against " << plo;
    EXPECT_EQ(bits(s.maxabs), bits(pabs));
    EXPECT_EQ(s.changes, pchanges);
    EXPECT_EQ(s.nan, pnan);
}

INSTANTIATE_TEST_SUITE_P(Fields, Summaries, testing::ValuesIn(FIELDS),
                         [](const testing::TestParamInfo<Field>& param) { return casename(param.param.name); });
