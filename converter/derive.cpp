/*
 * Derives what the first guess needs from the raw CMAQ input: map factors, NO2 in ppmV, pressure
 * on full levels and a profile of layer means. The functions share no state and work on arrays the
 * caller has allocated. fullpressure leaves level 0 of p to the caller, and no2units rescales its
 * array in place.
 */
#include <cmath>
#include <cstdio>

#include "cmaqfile.h"
#include "converter.h"
#include "floattext.h"

// With msfx2 1.21 and dx 12000 the factor is 1.1 and the spacing about 10909.
void gridfields(int ncol, int nrow, float dx, const float* msfx2, float* mapfacm, float* dxy_mc)
{
    const long n = long(ncol) * nrow;
    for (long i = 0; i < n; ++i) {
        mapfacm[i] = std::sqrt(msfx2[i]);
        dxy_mc[i] = dx / mapfacm[i];
    }
}

void no2units(long n, float* no2)
{
    // One unit for the whole field, told by its largest value.
    const float no2max = maxof(no2, n);
    std::printf("no2 max %s\n", floattext(no2max).c_str());
    // A maximum of 35 is taken as ppbV and becomes 0.035; one of 3.5e-8 is taken as ppv and also
    // becomes 0.035. A maximum from 1e-5 to 0.004 meets no branch and the field stays as read.
    if (no2max > 4.0f) {
        std::printf("convert no2 in ppbV to ppmV for GSI\n");
        for (long i = 0; i < n; ++i) no2[i] *= 0.001f;
        std::printf("no2 in ppmv %s\n", floattext(maxof(no2, n)).c_str());
    } else if (no2max > 0.004f) {
        std::printf("no2 from NMMB-CMAQ is in ppmv good for GSI\n");
    } else if (no2max < 1e-5f) {
        std::printf("convert no2 in ppv to ppmv for GSI\n");
        for (long i = 0; i < n; ++i) no2[i] *= 1000000.0f;
        std::printf("no2 in ppmv %s\n", floattext(maxof(no2, n)).c_str());
    }
}

void fullpressure(int ncol, int nrow, int nlay, const float* psfc, const float* pdash, const float* dens,
                  const float* zh, const float* zf, float* p)
{
    const float g = 9.80616f;
    const long n = long(ncol) * nrow;
    echorange("psfc", psfc, n);

    // Level k of p is the top of layer k; layer k of the layer fields starts at (k-1)*n.
    const long top = long(nlay - 1) * n;
    // Hydrostatic step from the middle of the top layer up to its top; no layer above exists to
    // average with.
    for (long i = 0; i < n; ++i) p[nlay * n + i] = pdash[top + i] - dens[top + i] * g * (zf[top + i] - zh[top + i]);

    // Inner levels: mean of the extrapolations up from the layer below and down from the layer above.
    for (int k = 1; k < nlay; ++k) {
        const float* pd = pdash + (k - 1) * n;
        const float* pu = pdash + k * n;
        const float* dd = dens + (k - 1) * n;
        const float* du = dens + k * n;
        const float* hd = zh + (k - 1) * n;
        const float* hu = zh + k * n;
        const float* f = zf + (k - 1) * n;
        float* pk = p + k * n;
        for (long i = 0; i < n; ++i)
            pk[i] = 0.5f * (pd[i] + pu[i] + g * (du[i] * (hu[i] - f[i]) - dd[i] * (f[i] - hd[i])));
    }

    // Only reports: p stays as computed. The column and row printed count from 1.
    for (int j = 0; j < nrow; ++j)
        for (int i = 0; i < ncol; ++i) {
            const long c = long(j) * ncol + i;
            if (p[n + c] > psfc[c])
                std::printf("surface problem %d %d %s psfc %s\n", i + 1, j + 1, floattext(p[n + c]).c_str(),
                            floattext(psfc[c]).c_str());
        }
    std::printf("psol sfc %s\n", floattext(maxof(p, n)).c_str());
}

void layersigma(int ncol, int nrow, int nlay, const float* pdash, float* sigma)
{
    const long n = long(ncol) * nrow;
    const float cells = float(n);
    for (int k = 0; k < nlay; ++k) {
        float sum = 0.0f;
        const float* pk = pdash + k * n;
        for (long i = 0; i < n; ++i) sum += pk[i];
        // A layer averaging 50650 Pa gives 0.5.
        sigma[k] = sum / cells / 101300.0f;
    }
}
