#include "fieldscan.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Four cells at a time: every operation on these becomes one vector
// instruction, where the compiler would keep a plain loop's running maximum
// scalar (it may not reorder comparisons that must pass over not-a-number
// and tell the zeros apart).
constexpr std::size_t W = 4;
typedef float Lanes __attribute__((vector_size(W * sizeof(float))));
typedef int32_t Masks __attribute__((vector_size(W * sizeof(float))));

Lanes load(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Lanes splat(float x) { return Lanes{x, x, x, x}; }

Lanes absolute(Lanes v) { return reinterpret_cast<Lanes>(reinterpret_cast<Masks>(v) & 0x7fffffff); }

bool any(Masks m)
{
    int32_t r = 0;
    for (std::size_t k = 0; k < W; ++k) r |= m[k];
    return r != 0;
}

// Lanes folded in order into a running maximum or minimum: strictly larger
// (smaller) only, as the plain loop does.
void foldmax(Lanes v, float& m)
{
    for (std::size_t k = 0; k < W; ++k)
        if (v[k] > m) m = v[k];
}

void foldmin(Lanes v, float& m)
{
    for (std::size_t k = 0; k < W; ++k)
        if (v[k] < m) m = v[k];
}

// A zero found by the lanes may carry the other zero's sign than the first
// zero in order: that one is taken.
float firstzero(const float* a, std::size_t n, float found)
{
    if (found != 0.0f) return found;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] == 0.0f) return a[i];
    return found;
}

// Whether a cell is not a finite number or holds the fill value, four at a time.
Masks unfit(Lanes v, Lanes fill) { return ~(absolute(v) <= splat(FLT_MAX)) | (v == fill); }

// The range of a block, folded into hi and lo (which keep earlier blocks'); with
// Count, in the same pass, the number of its cells not finite or equal to fill.
template <bool Count>
long blockrange(const float* a, std::size_t n, float& hi, float& lo, float fill = 0.0f)
{
    Lanes vhi = splat(-FLT_MAX), vlo = splat(FLT_MAX);
    const Lanes filled = splat(fill);
    Masks count = {};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const Lanes v = load(a + i);
        vhi = v > vhi ? v : vhi;
        vlo = v < vlo ? v : vlo;
        if (Count) count -= unfit(v, filled);
    }
    float bhi = -FLT_MAX, blo = FLT_MAX;
    foldmax(vhi, bhi);
    foldmin(vlo, blo);
    long bad = 0;
    for (std::size_t k = 0; k < W; ++k) bad += count[k];
    for (; i < n; ++i) {
        if (a[i] > bhi) bhi = a[i];
        if (a[i] < blo) blo = a[i];
        if (Count) bad += !std::isfinite(a[i]) || a[i] == fill;
    }
    bhi = firstzero(a, n, bhi);
    blo = firstzero(a, n, blo);
    if (bhi > hi) hi = bhi;
    if (blo < lo) lo = blo;
    return bad;
}

bool allnan(const float* a, std::size_t n)
{
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(a[i])) return false;
    return true;
}

}  // namespace

float maxof(const float* a, std::size_t n)
{
    Lanes vhi = splat(-FLT_MAX);
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const Lanes v = load(a + i);
        vhi = v > vhi ? v : vhi;
    }
    float m = -FLT_MAX;
    foldmax(vhi, m);
    for (; i < n; ++i)
        if (a[i] > m) m = a[i];
    m = firstzero(a, n, m);
    // Only a field without a single number is left at the start value and
    // needs the second look.
    if (m == -FLT_MAX && allnan(a, n)) m = NAN;
    return m;
}

void rangeof(const float* a, std::size_t n, float& max, float& min)
{
    float hi = -FLT_MAX, lo = FLT_MAX;
    blockrange<false>(a, n, hi, lo);
    if (hi == -FLT_MAX && lo == FLT_MAX && n > 0) hi = lo = NAN;
    max = hi;
    min = lo;
}

AnalysisScan scananalysis(const float* a, std::size_t n, float fill)
{
    // Range and count in one pass; the first unfit cell is looked for only in
    // an analysis that has one, which is refused.
    AnalysisScan s;
    float hi = -FLT_MAX, lo = FLT_MAX;
    s.bad = blockrange<true>(a, n, hi, lo, fill);
    if (hi == -FLT_MAX && lo == FLT_MAX && n > 0) hi = lo = NAN;
    s.max = hi;
    s.min = lo;
    if (s.bad > 0)
        for (std::size_t j = 0; j < n && s.firstbad < 0; ++j)
            if (!std::isfinite(a[j]) || a[j] == fill) s.firstbad = long(j);
    return s;
}

IncrementScan startincrement()
{
    IncrementScan s;
    s.max = -FLT_MAX;
    s.min = FLT_MAX;
    return s;
}

void scanincrement(const float* a, const float* b, const float* d, std::size_t n, float resfactor, IncrementScan& s)
{
    const Lanes factor = splat(resfactor);
    Lanes vhi = splat(-FLT_MAX), vlo = splat(FLT_MAX), vabs = splat(0.0f);
    Masks changes = {}, nan = {};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const Lanes va = load(a + i), vb = load(b + i), vd = load(d + i);
        changes |= va * factor != vb;
        nan |= vd != vd;
        vhi = vd > vhi ? vd : vhi;
        vlo = vd < vlo ? vd : vlo;
        const Lanes ad = absolute(vd);
        vabs = ad > vabs ? ad : vabs;
    }
    float hi = -FLT_MAX, lo = FLT_MAX, amax = s.maxabs;
    foldmax(vhi, hi);
    foldmin(vlo, lo);
    foldmax(vabs, amax);
    s.changes = s.changes || any(changes);
    s.nan = s.nan || any(nan);
    for (; i < n; ++i) {
        s.changes = s.changes || !(a[i] * resfactor == b[i]);
        s.nan = s.nan || std::isnan(d[i]);
        if (d[i] > hi) hi = d[i];
        if (d[i] < lo) lo = d[i];
        if (std::abs(d[i]) > amax) amax = std::abs(d[i]);
    }
    hi = firstzero(d, n, hi);
    lo = firstzero(d, n, lo);
    if (hi > s.max) s.max = hi;
    if (lo < s.min) s.min = lo;
    s.maxabs = amax;
}

void endincrement(IncrementScan& s, std::size_t n)
{
    if (s.max == -FLT_MAX && s.min == FLT_MAX && n > 0) s.max = s.min = NAN;
}

std::size_t firstunfit(const float* a, std::size_t n, float fill, bool positive)
{
    const Lanes filled = splat(fill), zero = splat(0.0f);
    const Masks nonpositive = positive ? ~Masks{} : Masks{};
    std::size_t i = 0;
    // Four cells at a time until a block holds one; the cell itself is found below.
    for (; i + W <= n; i += W) {
        const Lanes v = load(a + i);
        if (any(unfit(v, filled) | ((v <= zero) & nonpositive))) break;
    }
    for (; i < n; ++i)
        if (!std::isfinite(a[i]) || a[i] == fill || (positive && a[i] <= 0.0f)) return i;
    return n;
}

float maxdifference(const float* a, const float* b, std::size_t n)
{
    Lanes vd = splat(0.0f);
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const Lanes d = absolute(load(a + i) - load(b + i));
        vd = d > vd ? d : vd;
    }
    float m = 0.0f;
    foldmax(vd, m);
    for (; i < n; ++i) {
        const float d = std::abs(a[i] - b[i]);
        if (d > m) m = d;
    }
    return m;
}
