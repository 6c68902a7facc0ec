// Writers of CMAQ-like netCDF files for the sample case and the test fixtures.
//
// Every value is an analytic function of (variable, column, row, layer, record):
// smooth large-scale patterns, a little hash noise, terrain, a few urban NO2 peaks
// and a diurnal cycle. The patterns differ along rows and columns, every 3-D
// field is strictly monotonic in the vertical and every field changes from one
// hour to the next in every cell, so a transposed, flipped or shifted read shows.
// The met column is hydrostatic (constant lapse rate up to the tropopause,
// nearly isothermal above), so pressure, density and heights agree.

#include "casegen.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace casegen {

namespace {

const double PI = 3.14159265358979323846;
const double RD = 287.04;          // gas constant of dry air, J kg-1 K-1
const double GRAV = 9.80616;       // gravity, m s-2
const double VGTOP = 5000.0;       // model top, Pa
const double LAPSE = 0.0065;       // tropospheric lapse rate, K m-1
const double STRATLAPSE = 0.0004;  // slight cooling above the tropopause keeps TA monotonic
// The grid lies this many cells east of the projection centre, so that LAT and
// MSFX2 are not mirror images west to east and a flipped read shows in them too.
const double XSHIFT = 2.5;

// Reference vertical grid: 44 layers, WRF eta levels for e_vert = 45, p_top = 50 hPa.
const int NLAY44 = 44;
const double ETA44[NLAY44 + 1] = {
    1.0,        0.993,      0.983,      0.97,       0.954,      0.934,      0.909,      0.88,        0.8271621,
    0.7768102,  0.7288463,  0.683176,   0.6397079,  0.5983536,  0.5590277,  0.521648,   0.4861348,   0.4524111,
    0.4204027,  0.3900381,  0.361248,   0.3339656,  0.3081266,  0.283669,   0.2605327,  0.2386601,   0.2179955,
    0.1984852,  0.1800774,  0.1627226,  0.1463725,  0.1309811,  0.1165039,  0.102898,   0.09012217,  0.07813685,
    0.06690385, 0.05638647, 0.04654942, 0.03735873, 0.02878176, 0.02078707, 0.01334445, 0.006424778, 0.0};

// Name, units and description of one variable of a CMAQ file.
struct Field {
    const char* name;
    const char* units;
    const char* desc;
};

const Field GRIDVARS[] = {
    {"LAT", "degrees_north", "latitude at cell centers"},
    {"LON", "degrees_east", "longitude at cell centers"},
    {"MSFX2", "m2 m-2", "map-scale factor squared"},
    {"HT", "m", "terrain elevation"},
    {"DLUSE", "1", "dominant land use category MODIS NOAH"},
    {"LWMASK", "1", "land-water mask (1=land, 0=water)"},
    {"PURB", "percent", "urban percent of cell based on land"},
};
const int NGRID = sizeof(GRIDVARS) / sizeof(GRIDVARS[0]);

const Field MET2DVARS[] = {
    {"PRSFC", "Pa", "surface pressure"},
    {"USTAR", "m s-1", "cell averaged friction velocity"},
    {"PBL", "m", "PBL height"},
    {"HFX", "W m-2", "sensible heat flux"},
    {"TEMP2", "K", "temperature at 2 m"},
    {"Q2", "kg kg-1", "mixing ratio at 2 m"},
    {"WSPD10", "m s-1", "wind speed at 10 m"},
};
const int NMET2D = sizeof(MET2DVARS) / sizeof(MET2DVARS[0]);

const Field MET3DVARS[] = {
    {"JACOBM", "m", "Jacobian at layer middle scaled by MSFX2"},
    {"DENSA_J", "kg m-2", "J-weighted air density (dry) scaled by MSFX2"},
    {"TA", "K", "air temperature"},
    {"QV", "kg kg-1", "water vapor mixing ratio"},
    {"PRES", "Pa", "pressure"},
    {"DENS", "kg m-3", "density of air (dry)"},
    {"ZH", "m", "mid-layer height above ground"},
    {"ZF", "m", "full-layer height above ground"},
};
const int NMET3D = sizeof(MET3DVARS) / sizeof(MET3DVARS[0]);

// Restart species in CGRID order (gases, then aerosol, then non-reactive).
// NO2's units attribute comes from CaseOptions::no2units.
const Field SPECIES[] = {
    {"NO2", "ppmV", "Variable NO2"}, {"NO", "ppmV", "Variable NO"},         {"O3", "ppmV", "Variable O3"},
    {"CO", "ppmV", "Variable CO"},   {"ASO4J", "ug m-3", "Variable ASO4J"}, {"NH3", "ppmV", "Variable NH3"},
};
const int NSPECIES = sizeof(SPECIES) / sizeof(SPECIES[0]);
enum { SP_NO2, SP_NO, SP_O3, SP_CO, SP_ASO4J, SP_NH3 };

int findfield(const Field* table, int n, const std::string& name)
{
    for (int i = 0; i < n; ++i)
        if (name == table[i].name) return i;
    return -1;
}

// ---------------------------------------------------------------- patterns

// Hash noise in [-1, 1): the same for the same cell and salt, unrelated otherwise.
double noise(int c, int r, int salt)
{
    uint64_t h = (uint64_t)(uint32_t)c * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t)(uint32_t)r * 0xC2B2AE3D27D4EB4Full;
    h ^= (uint64_t)(uint32_t)salt * 0x165667B19E3779F9ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return (double)(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Diurnal cycle of amplitude amp peaking at hour `peak` (UTC), plus a slow
// drift of 1.3% of amp per hour. With an integer peak the change from one hour
// to the next is never smaller than about 2% of amp, so consecutive records
// differ in every cell.
double hourly(int t, double amp, int peak) { return amp * std::cos(2.0 * PI * (t - peak) / 24.0) + 0.013 * amp * t; }

double wave(double u, double v, double ku, double kv, double phase)
{
    return std::sin(2.0 * PI * (ku * u + kv * v) + phase);
}

// Urban centres in grid-relative coordinates: position, width, NO2 peak (ppmV).
struct City {
    double u, v, w, no2;
};
const City CITIES[] = {
    {0.66, 0.70, 0.018, 0.085}, {0.48, 0.26, 0.016, 0.060}, {0.86, 0.55, 0.020, 0.070},
    {0.30, 0.58, 0.012, 0.040}, {0.57, 0.45, 0.010, 0.030}, {0.12, 0.30, 0.012, 0.045},
};

// Static description of one grid cell: the grid file's fields and the
// patterns the other files build on.
struct Cell {
    int c, r;
    double u, v;             // cell centre as a fraction of the grid, west-east and south-north
    double lat, lon, msfx2;  // Lambert conformal geometry
    double ht;               // terrain, 0 over water
    bool water;
    double dluse, purb;
    double urban;    // sum of the city weights, 0..~1
    double cityno2;  // NO2 of the urban plumes at the surface, ppmV
};

// Spherical Lambert conformal conic, true at 33N and 45N, centred at 40N 97W.
struct Lambert {
    double n, f, rho0;
};
const Lambert& lambert()
{
    static const Lambert lc = [] {
        const double d = PI / 180.0, p1 = 33.0 * d, p2 = 45.0 * d, p0 = 40.0 * d;
        Lambert l;
        l.n = std::log(std::cos(p1) / std::cos(p2)) / std::log(std::tan(PI / 4 + p2 / 2) / std::tan(PI / 4 + p1 / 2));
        l.f = std::cos(p1) * std::pow(std::tan(PI / 4 + p1 / 2), l.n) / l.n;
        l.rho0 = 6370000.0 * l.f / std::pow(std::tan(PI / 4 + p0 / 2), l.n);
        return l;
    }();
    return lc;
}

// South-west corner of the grid on the projection plane, m.
double xorig(const CaseOptions& opt) { return (XSHIFT - 0.5 * opt.ncol) * opt.xcell; }
double yorig(const CaseOptions& opt) { return -0.5 * opt.nrow * opt.ycell; }

Cell gridcell(int c, int r, const CaseOptions& opt)
{
    Cell g;
    g.c = c;
    g.r = r;
    g.u = (c + 0.5) / std::max(opt.ncol, 1);
    g.v = (r + 0.5) / std::max(opt.nrow, 1);

    // Cell centre on the projection plane.
    const Lambert& lc = lambert();
    const double earth = 6370000.0, d = PI / 180.0;
    double x = xorig(opt) + (c + 0.5) * opt.xcell;
    double y = yorig(opt) + (r + 0.5) * opt.ycell;
    double rho = std::sqrt(x * x + (lc.rho0 - y) * (lc.rho0 - y));
    double theta = std::atan2(x, lc.rho0 - y);
    double phi = 2.0 * std::atan(std::pow(earth * lc.f / rho, 1.0 / lc.n)) - PI / 2;
    g.lat = phi / d;
    g.lon = -97.0 + theta / lc.n / d;
    double k = lc.n * rho / (earth * std::cos(phi));
    g.msfx2 = k * k;

    double u = g.u, v = g.v;
    // A coast along the south-east and a lake in the north-east.
    bool gulf = u > 0.40 && v < 0.14 + 0.05 * std::sin(2.0 * PI * 1.5 * u);
    double lu = (u - 0.70) / 0.07, lv = (v - 0.74) / 0.045;
    g.water = gulf || lu * lu + lv * lv < 1.0;

    // Mountains rising to the west edge, rolling hills elsewhere.
    double ridge = 2900.0 * std::exp(-u / 0.16) * (0.8 + 0.2 * std::sin(6.0 * v + 0.7));
    double hills = 250.0 * (1.0 + wave(u, v, 1.45, 0.37, 0.4)) * (0.5 + 0.5 * std::cos(4.7 * v - 1.1));
    g.ht = g.water ? 0.0 : std::max(0.0, ridge + hills + 40.0 * noise(c, r, 1));

    // Cities stay at least a cell wide, so a coarse or tiny grid still has a peak.
    double minw = 0.75 / std::max(1, std::min(opt.ncol, opt.nrow));
    g.urban = 0.0;
    g.cityno2 = 0.0;
    for (const City& city : CITIES) {
        double w = std::max(city.w, minw);
        double du = u - city.u, dv = v - city.v;
        double weight = std::exp(-(du * du + dv * dv) / (2.0 * w * w));
        g.urban += weight;
        g.cityno2 += city.no2 * weight;
    }
    g.purb = g.water ? 0.0 : std::min(100.0, 100.0 * g.urban);

    static const int LANDUSE[] = {10, 12, 14, 5, 4, 8, 9, 16, 2};
    double pick = 0.5 + 0.5 * noise(c, r, 2);
    if (g.water)
        g.dluse = 17.0;
    else if (g.purb > 50.0)
        g.dluse = 13.0;
    else if (g.ht > 1800.0)
        g.dluse = pick < 0.5 ? 7.0 : 1.0;
    else
        g.dluse = LANDUSE[std::min(8, (int)(pick * 9.0))];
    return g;
}

// Fields of the grid file, in GRIDVARS order.
void gridvalues(const Cell& g, double* out)
{
    out[0] = g.lat;
    out[1] = g.lon;
    out[2] = g.msfx2;
    out[3] = g.ht;
    out[4] = g.dluse;
    out[5] = g.water ? 0.0 : 1.0;
    out[6] = g.purb;
}

// One cell's column at record t. The column at rest is hydrostatic; the hour
// scales it as a whole: pressure by f, heights and temperature by lam, density
// by f/lam, which keeps it hydrostatic, and humidity by q. All three follow one
// diurnal phase, so every 3-D field moves the same way from hour to hour in
// every cell and layer and no two consecutive records agree anywhere.
struct Column {
    Cell g;
    double prsfc, tsfc, ttp, qv0;  // at rest: surface pressure and temperature, tropopause temperature, surface QV
    double ptp, ztp;               // at rest: tropopause pressure and height above ground
    double f, lam, q;              // the hour's factors
    double ustar, pbl, hfx, wspd10;
};

Column column(const Cell& g, int t)
{
    Column col;
    col.g = g;
    double u = g.u, v = g.v, water = g.water ? 1.0 : 0.0;
    col.prsfc = 101325.0 * std::exp(-g.ht / 8400.0) * (1.0 + 0.006 * wave(u, v, 0.9, -0.6, 0.3));
    col.tsfc = 301.0 - LAPSE * g.ht - 13.0 * (v - 0.5) + 2.5 * wave(u, v, 1.1, 0.2, 0.0) - 2.0 * water;
    col.ttp = 214.0 + 3.0 * wave(u, v, 0.5, 0.8, 1.0);
    col.qv0 = 0.004 + 0.014 * (1.0 - v) * std::exp(-g.ht / 2500.0) * (0.7 + 0.3 * wave(u, v, 1.4, -0.3, 0.0));
    // About +-120 Pa, +-5 K at the ground and +-6% humidity over the day, warmest at 21 UTC.
    double phase = hourly(t, 1.0, 21);
    col.f = 1.0 + 0.0012 * phase;
    col.lam = 1.0 + 0.017 * phase;
    col.q = 1.0 + 0.06 * phase;
    col.ztp = (col.tsfc - col.ttp) / LAPSE;
    col.ptp = col.prsfc * std::pow(col.ttp / col.tsfc, GRAV / (RD * LAPSE));
    col.ustar = (0.2 + 0.125 * (1.0 + wave(u, v, 1.6, 0.7, 0.2))) * (1.0 + hourly(t, 0.3, 19));
    col.pbl =
        (300.0 + 900.0 * (1.0 - 0.7 * water) * (1.0 + 0.4 * wave(u, v, 0.7, 0.9, 2.0))) * (1.0 + hourly(t, 0.6, 20));
    col.hfx = 70.0 + (g.water ? 30.0 : 170.0) * (0.8 + 0.2 * wave(u, v, 0.6, 1.2, 0.5)) * hourly(t, 1.0, 20);
    col.wspd10 = (2.5 + 2.0 * (1.0 + wave(u, v, 0.9, -1.3, 0.0)) + 2.5 * water) * (1.0 + hourly(t, 0.25, 16));
    return col;
}

// Fields of the surface met file, in MET2DVARS order.
void met2dvalues(const Column& col, double* out)
{
    out[0] = col.prsfc * col.f;
    out[1] = col.ustar;
    out[2] = col.pbl;
    out[3] = col.hfx;
    out[4] = col.tsfc * col.lam - 0.2;
    out[5] = col.qv0 * col.q;
    out[6] = col.wspd10;
}

// Height above ground of pressure p in the column at rest: exact hydrostatic
// heights for a constant lapse rate up to the tropopause, isothermal above.
double height(const Column& col, double p)
{
    if (p >= col.ptp) return col.tsfc / LAPSE * (1.0 - std::pow(p / col.prsfc, RD * LAPSE / GRAV));
    return col.ztp + RD * col.ttp / GRAV * std::log(col.ptp / p);
}

double temperature(const Column& col, double z)
{
    return z <= col.ztp ? col.tsfc - LAPSE * z : col.ttp - STRATLAPSE * (z - col.ztp);
}

// Vertical coordinate of full level k (0 = ground, nlay = model top).
double eta(int k, int nlay)
{
    if (nlay == NLAY44) return ETA44[k];
    if (k <= 0) return 1.0;
    if (k >= nlay) return 0.0;
    // Other layer counts follow the reference levels, stretched to nlay layers.
    double x = (double)k * NLAY44 / nlay;
    int i = (int)x;
    double f = x - i;
    return ETA44[i] + f * (ETA44[i + 1] - ETA44[i]);
}

// One layer of a met column: the 3-D fields plus the pressure at the layer top.
struct Level {
    double pres, ptop, zh, zf, ta, dens, qv, densaj, jacobm;
};

Level level(const Column& col, int l, int nlay)
{
    // The layer in the column at rest (sigma-pressure levels) ...
    double pres = VGTOP + 0.5 * (eta(l, nlay) + eta(l + 1, nlay)) * (col.prsfc - VGTOP);
    double ptop = VGTOP + eta(l + 1, nlay) * (col.prsfc - VGTOP);
    double zh = height(col, pres), zf = height(col, ptop);
    double ta = temperature(col, zh);
    double qv = col.qv0 * std::exp(-zh / 2200.0) + 2.0e-6 * (1.0 - zh / 80000.0);  // floor of a few ppmm aloft
    // ... scaled to the hour.
    Level lv;
    lv.pres = pres * col.f;
    lv.ptop = ptop * col.f;
    lv.zh = zh * col.lam;
    lv.zf = zf * col.lam;
    lv.ta = ta * col.lam;
    lv.dens = lv.pres / (RD * lv.ta);
    lv.qv = qv * col.q;
    double span = col.prsfc * col.f - VGTOP;
    // Nearly constant in the vertical, as in MCIP output; the small trend keeps layers apart.
    lv.densaj = span / GRAV / col.g.msfx2 * (1.0 + 2.0e-4 * l);
    lv.jacobm = span / (GRAV * lv.dens) / col.g.msfx2;
    return lv;
}

// Fields of the 3-D met file, in MET3DVARS order.
void met3dvalues(const Level& lv, double* out)
{
    out[0] = lv.jacobm;
    out[1] = lv.densaj;
    out[2] = lv.ta;
    out[3] = lv.qv;
    out[4] = lv.pres;
    out[5] = lv.dens;
    out[6] = lv.zh;
    out[7] = lv.zf;
}

// Mid-layer height of layer l in a standard atmosphere at sea level: the
// vertical coordinate of the chemistry, the same in every cell.
double refheight(int l, int nlay)
{
    static const Column ref = [] {
        Column c{};
        c.prsfc = 101325.0;
        c.tsfc = 288.15;
        c.ttp = 216.65;
        c.ztp = (c.tsfc - c.ttp) / LAPSE;
        c.ptp = c.prsfc * std::pow(c.ttp / c.tsfc, GRAV / (RD * LAPSE));
        return c;
    }();
    double p = VGTOP + 0.5 * (eta(l, nlay) + eta(l + 1, nlay)) * (ref.prsfc - VGTOP);
    return height(ref, p);
}

// Parts of the restart species that depend on the cell alone.
struct Chem {
    double no2sfc, no2ft, noratio, o3sfc, cosfc, aso4sfc, nh3sfc;
};

Chem chemcell(const Cell& g)
{
    double u = g.u, v = g.v, water = g.water ? 1.0 : 0.0;
    // Log-normal looking background with a 2 ppbV median, lower over water and high terrain.
    double lognormal = 0.8 * wave(u, v, 1.7, 0.3, 0.5) + 0.6 * std::cos(2.0 * PI * (0.4 * u - 2.3 * v) + 1.3) +
                       0.5 * noise(g.c, g.r, 3);
    Chem ch;
    ch.no2sfc = 3.6e-3 * std::exp(0.9 * lognormal) * (1.0 - 0.75 * water) * std::exp(-g.ht / 3000.0) + g.cityno2;
    ch.no2ft = 5.0e-5 * (1.0 + 0.5 * wave(u, v, 0.6, 1.1, 0.0));
    ch.noratio = 0.25 + 0.1 * wave(u, v, 1.3, 0.8, 0.0);
    ch.o3sfc = 0.035 + 0.0075 * (1.0 + wave(u, v, 0.8, -0.5, 0.0)) + 0.01 * v - 0.2 * g.cityno2;
    ch.cosfc = 0.10 + 0.6 * g.cityno2 + 0.02 * (1.0 + lognormal / 3.0);
    ch.aso4sfc = (1.0 + 0.75 * (1.0 + wave(u, v, 1.2, -0.4, 0.0))) * (0.4 + 0.8 * u);
    ch.nh3sfc = 1.0e-3 + 3.0e-3 * (1.0 + wave(u, v, 0.5, 0.0, 0.6)) * (1.0 - water);
    return ch;
}

// Height factors of the species profiles: NO2 and NH3 confined to the
// boundary layer, sulfate a little deeper, CO well mixed, O3 rising into the
// stratosphere.
struct Profile {
    double bl, ft, nh3, aso4, co, o3, strat;
};

Profile profile(double z)
{
    Profile pr;
    pr.bl = std::exp(-z / 700.0);
    pr.ft = std::exp(-z / 25000.0);
    pr.nh3 = std::exp(-z / 800.0);
    pr.aso4 = std::exp(-z / 2500.0);
    pr.co = std::exp(-z / 12000.0);
    pr.o3 = 0.04 * (1.0 - std::exp(-z / 6000.0));
    pr.strat = 1.5 * std::exp((z - 20000.0) / 3000.0);
    return pr;
}

// Diurnal factors of the species at record t, in SPECIES order.
void hourfactors(int t, double* f)
{
    f[SP_NO2] = 1.0 + hourly(t, 0.25, 12);
    f[SP_NO] = 1.0 + hourly(t, 0.5, 13);
    f[SP_O3] = 1.0 + hourly(t, 0.3, 21);
    f[SP_CO] = 1.0 + hourly(t, 0.1, 13);
    f[SP_ASO4J] = 1.0 + hourly(t, 0.1, 18);
    f[SP_NH3] = 1.0 + hourly(t, 0.3, 20);
}

// Restart species k (SPECIES order) from its cell, height and hour parts.
double species(int k, const Chem& ch, const Profile& pr, const double* hour)
{
    double no2 = ch.no2sfc * pr.bl + ch.no2ft * pr.ft;
    switch (k) {
    case SP_NO2: return no2 * hour[SP_NO2];
    case SP_NO: return no2 * ch.noratio * hour[SP_NO];
    case SP_O3: return (ch.o3sfc + pr.o3) * hour[SP_O3] + pr.strat;
    case SP_CO: return (ch.cosfc * pr.co + 0.03) * hour[SP_CO];
    case SP_ASO4J: return (ch.aso4sfc * pr.aso4 + 0.02) * hour[SP_ASO4J];
    case SP_NH3: return (ch.nh3sfc * pr.nh3 + 5.0e-6 * pr.ft) * hour[SP_NH3];
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------- dates

bool leapyear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthlength(int y, int m)
{
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && leapyear(y)) ? 29 : DAYS[m - 1];
}

int yyyyddd(int y, int m, int d)
{
    int doy = d;
    for (int i = 1; i < m && i <= 12; ++i) doy += monthlength(y, i);
    return y * 1000 + doy;
}

int adddays(int date, int n)
{
    int y = date / 1000, doy = date % 1000;
    for (int i = 0; i < n; ++i) {
        if (++doy > (leapyear(y) ? 366 : 365)) {
            ++y;
            doy = 1;
        }
    }
    return y * 1000 + doy;
}

// Date and time of record t of a file starting at (sdate, stime) with hourly steps.
void recordtime(int sdate, int stime, int t, int& date, int& time)
{
    int hours = stime / 10000 + t;
    date = adddays(sdate, hours / 24);
    time = (hours % 24) * 10000 + stime % 10000;
}

// ---------------------------------------------------------------- netCDF helpers

// Every netCDF call goes through this: a failure hands its status back to the caller.
#define NCTRY(call)                              \
    do {                                         \
        int status_ = (call);                    \
        if (status_ != NC_NOERR) return status_; \
    } while (0)

// Ends a file: closes it after success, drops it after a failure.
int finish(int ncid, int status)
{
    if (status != NC_NOERR) {
        nc_abort(ncid);
        return status;
    }
    return nc_close(ncid);
}

std::string pad(const std::string& s, size_t width)
{
    std::string out = s.substr(0, width);
    out.resize(width, ' ');
    return out;
}

bool omitted(const CaseOptions& opt, const std::string& name) { return opt.omit.count(name) != 0; }

int puttext(int ncid, int varid, const char* name, const std::string& text)
{
    return nc_put_att_text(ncid, varid, name, text.size(), text.c_str());
}

// Global attributes can be left out by name; a variable's attributes cannot.
int globaltext(int ncid, const CaseOptions& opt, const char* name, const std::string& text)
{
    if (omitted(opt, name)) return NC_NOERR;
    return puttext(ncid, NC_GLOBAL, name, text);
}

int globalint(int ncid, const CaseOptions& opt, const char* name, int value)
{
    if (omitted(opt, name)) return NC_NOERR;
    return nc_put_att_int(ncid, NC_GLOBAL, name, NC_INT, 1, &value);
}

int globaldouble(int ncid, const CaseOptions& opt, const char* name, double value)
{
    if (omitted(opt, name)) return NC_NOERR;
    return nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 1, &value);
}

int globalfloats(int ncid, const CaseOptions& opt, const char* name, const std::vector<float>& values)
{
    if (omitted(opt, name)) return NC_NOERR;
    return nc_put_att_float(ncid, NC_GLOBAL, name, NC_FLOAT, values.size(), values.data());
}

// VGLVLS of the one-layer grid and surface met files.
const std::vector<float> SURFACELEVELS = {1.0f, 0.993f};

// What sets one CMAQ file apart from the others.
struct Layout {
    const Field* vars;
    int nvars;
    int nlay;                   // LAY (1 for 2-D files)
    std::vector<float> levels;  // VGLVLS
    bool timeless;              // grid file: TSTEP a fixed dimension of 1, TSTEP attribute 0, TFLAG (0, 0)
    int sdate, stime;           // first record
    const char* upnam;
    const char* gdsuffix;  // "_CROSS" for MCIP files
    const char* what;      // first FILEDESC line
};

// Ids of a defined CMAQ file; -1 for anything left out.
struct Ids {
    int tflag = -1;
    std::vector<int> var;  // per Layout variable
    int nvars = 0;         // variables actually defined
};

// Defines dimensions, TFLAG, the gridded variables and the global attributes,
// in the order the I/O API writes them, and leaves define mode.
int definecmaq(int ncid, const Layout& f, const CaseOptions& opt, Ids& ids)
{
    const char* dimname[6] = {"TSTEP", "DATE-TIME", "LAY", "VAR", "ROW", "COL"};
    // A gridded variable is defined unless it, or one of its dimensions, is left out.
    bool griddims = !omitted(opt, "TSTEP") && !omitted(opt, "LAY") && !omitted(opt, "ROW") && !omitted(opt, "COL");
    std::vector<bool> defined(f.nvars);
    std::string varlist;
    for (int i = 0; i < f.nvars; ++i) {
        defined[i] = griddims && !omitted(opt, f.vars[i].name);
        if (defined[i]) {
            ++ids.nvars;
            varlist += pad(f.vars[i].name, 16);
        }
    }

    NCTRY(nc_set_fill(ncid, NC_NOFILL, nullptr));  // unwritten records stay holes

    size_t dimlen[6] = {f.timeless ? (size_t)1 : NC_UNLIMITED,
                        2,
                        (size_t)f.nlay,
                        (size_t)std::max(ids.nvars, 1),
                        (size_t)opt.nrow,
                        (size_t)opt.ncol};
    int dim[6];
    for (int i = 0; i < 6; ++i) {
        dim[i] = -1;
        if (!omitted(opt, dimname[i])) NCTRY(nc_def_dim(ncid, dimname[i], dimlen[i], &dim[i]));
    }

    if (!omitted(opt, "TFLAG") && dim[0] >= 0 && dim[3] >= 0 && dim[1] >= 0) {
        int d[3] = {dim[0], dim[3], dim[1]};
        NCTRY(nc_def_var(ncid, "TFLAG", NC_INT, 3, d, &ids.tflag));
        NCTRY(puttext(ncid, ids.tflag, "units", "<YYYYDDD,HHMMSS>"));
        NCTRY(puttext(ncid, ids.tflag, "long_name", pad("TFLAG", 16)));
        NCTRY(puttext(ncid, ids.tflag, "var_desc", pad("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", 80)));
    }

    ids.var.assign(f.nvars, -1);
    for (int i = 0; i < f.nvars; ++i) {
        const Field& v = f.vars[i];
        if (!defined[i]) continue;
        int d[4] = {dim[0], dim[2], dim[4], dim[5]};
        NCTRY(nc_def_var(ncid, v.name, NC_FLOAT, 4, d, &ids.var[i]));
        std::string units = (f.vars == SPECIES && i == SP_NO2) ? opt.no2units : v.units;
        NCTRY(puttext(ncid, ids.var[i], "long_name", pad(v.name, 16)));
        NCTRY(puttext(ncid, ids.var[i], "units", pad(units, 16)));
        NCTRY(puttext(ncid, ids.var[i], "var_desc", pad(v.desc, 80)));
    }

    std::string gdnam = std::to_string((long)std::lround(opt.xcell / 1000.0)) + "SYN" + std::to_string(opt.ncol);
    std::string filedesc =
        pad(f.what, 80) + pad("Synthetic fields: analytic functions of cell, layer and hour, not model output.", 80);
    NCTRY(globaltext(ncid, opt, "IOAPI_VERSION", pad("ioapi-3.2 compatible header, written by casegen", 80)));
    NCTRY(globaltext(ncid, opt, "EXEC_ID", pad("casegen", 80)));
    NCTRY(globalint(ncid, opt, "FTYPE", 1));
    // Fixed creation stamps: the same options always give the same bytes.
    NCTRY(globalint(ncid, opt, "CDATE", 2024057));
    NCTRY(globalint(ncid, opt, "CTIME", 153012));
    NCTRY(globalint(ncid, opt, "WDATE", 2024057));
    NCTRY(globalint(ncid, opt, "WTIME", 153012));
    NCTRY(globalint(ncid, opt, "SDATE", f.sdate));
    NCTRY(globalint(ncid, opt, "STIME", f.stime));
    NCTRY(globalint(ncid, opt, "TSTEP", f.timeless ? 0 : 10000));
    NCTRY(globalint(ncid, opt, "NTHIK", 1));
    NCTRY(globalint(ncid, opt, "NCOLS", opt.ncol));
    NCTRY(globalint(ncid, opt, "NROWS", opt.nrow));
    NCTRY(globalint(ncid, opt, "NLAYS", f.nlay));
    NCTRY(globalint(ncid, opt, "NVARS", ids.nvars));
    NCTRY(globalint(ncid, opt, "GDTYP", 2));
    NCTRY(globaldouble(ncid, opt, "P_ALP", 33.0));
    NCTRY(globaldouble(ncid, opt, "P_BET", 45.0));
    NCTRY(globaldouble(ncid, opt, "P_GAM", -97.0));
    NCTRY(globaldouble(ncid, opt, "XCENT", -97.0));
    NCTRY(globaldouble(ncid, opt, "YCENT", 40.0));
    NCTRY(globaldouble(ncid, opt, "XORIG", xorig(opt)));
    NCTRY(globaldouble(ncid, opt, "YORIG", yorig(opt)));
    NCTRY(globaldouble(ncid, opt, "XCELL", opt.xcell));
    NCTRY(globaldouble(ncid, opt, "YCELL", opt.ycell));
    NCTRY(globalint(ncid, opt, "VGTYP", 7));
    NCTRY(globalfloats(ncid, opt, "VGTOP", {(float)VGTOP}));
    NCTRY(globalfloats(ncid, opt, "VGLVLS", f.levels));
    NCTRY(globaltext(ncid, opt, "GDNAM", pad(gdnam + f.gdsuffix, 16)));
    NCTRY(globaltext(ncid, opt, "UPNAM", pad(f.upnam, 16)));
    NCTRY(globaltext(ncid, opt, "VAR-LIST", varlist));
    NCTRY(globaltext(ncid, opt, "FILEDESC", filedesc));
    NCTRY(globaltext(ncid, opt, "HISTORY", ""));
    return nc_enddef(ncid);
}

// TFLAG of record t: the same (date, time) for every variable.
int puttflag(int ncid, const Ids& ids, int t, int date, int time)
{
    if (ids.tflag < 0) return NC_NOERR;
    int n = std::max(ids.nvars, 1);
    std::vector<int> flag(2 * n);
    for (int i = 0; i < n; ++i) {
        flag[2 * i] = date;
        flag[2 * i + 1] = time;
    }
    size_t start[3] = {(size_t)t, 0, 0}, count[3] = {1, (size_t)n, 2};
    return nc_put_vara_int(ncid, ids.tflag, start, count, flag.data());
}

// One record of a gridded variable, written as a single slab.
int putrecord(int ncid, int varid, int t, int nlay, const CaseOptions& opt, const float* buf)
{
    if (varid < 0) return NC_NOERR;
    size_t start[4] = {(size_t)t, 0, 0, 0};
    size_t count[4] = {1, (size_t)nlay, (size_t)opt.nrow, (size_t)opt.ncol};
    return nc_put_vara_float(ncid, varid, start, count, buf);
}

bool datarecord(const CaseOptions& opt, int t) { return opt.hours.empty() || opt.hours.count(t) != 0; }

std::vector<Cell> gridcells(const CaseOptions& opt)
{
    std::vector<Cell> cells;
    cells.reserve((size_t)std::max(opt.ncol, 0) * std::max(opt.nrow, 0));
    for (int r = 0; r < opt.nrow; ++r)
        for (int c = 0; c < opt.ncol; ++c) cells.push_back(gridcell(c, r, opt));
    return cells;
}

int fillgrid(int ncid, const CaseOptions& opt)
{
    Layout f{GRIDVARS, NGRID,
             1,        SURFACELEVELS,
             true,     metsdate(opt),
             0,        "OUTGM3IO",
             "_CROSS", "Grid description: coordinates, map scale, terrain and land use"};
    Ids ids;
    NCTRY(definecmaq(ncid, f, opt, ids));
    NCTRY(puttflag(ncid, ids, 0, 0, 0));
    std::vector<Cell> cells = gridcells(opt);
    std::vector<float> buf(cells.size());
    double v[NGRID];
    for (int i = 0; i < NGRID; ++i) {
        for (size_t n = 0; n < cells.size(); ++n) {
            gridvalues(cells[n], v);
            buf[n] = (float)v[i];
        }
        NCTRY(putrecord(ncid, ids.var[i], 0, 1, opt, buf.data()));
    }
    return NC_NOERR;
}

int fillmet2d(int ncid, const CaseOptions& opt)
{
    Layout f{MET2DVARS,
             NMET2D,
             1,
             SURFACELEVELS,
             false,
             metsdate(opt),
             opt.metstime,
             "OUTCM3IO",
             "_CROSS",
             "Surface meteorology, hourly from 00 UTC of the met day"};
    Ids ids;
    NCTRY(definecmaq(ncid, f, opt, ids));
    std::vector<Cell> cells = gridcells(opt);
    size_t ncell = cells.size();
    std::vector<float> buf(NMET2D * ncell);  // one record of every variable, variable slowest
    double v[NMET2D];
    for (int t = 0; t < opt.nrec; ++t) {
        int date, time;
        recordtime(f.sdate, f.stime, t + opt.tflaghours, date, time);
        NCTRY(puttflag(ncid, ids, t, date, time));
        if (!datarecord(opt, t)) continue;
        for (size_t n = 0; n < ncell; ++n) {
            met2dvalues(column(cells[n], t), v);
            for (int i = 0; i < NMET2D; ++i) buf[i * ncell + n] = (float)v[i];
        }
        for (int i = 0; i < NMET2D; ++i) NCTRY(putrecord(ncid, ids.var[i], t, 1, opt, &buf[i * ncell]));
    }
    return NC_NOERR;
}

int fillmet3d(int ncid, const CaseOptions& opt)
{
    Layout f{MET3DVARS,    NMET3D,
             opt.nlay,     vglvls(opt.nlay),
             false,        metsdate(opt),
             opt.metstime, "OUTCM3IO",
             "_CROSS",     "3-D meteorology on the model layers, hourly from 00 UTC of the met day"};
    Ids ids;
    NCTRY(definecmaq(ncid, f, opt, ids));
    std::vector<Cell> cells = gridcells(opt);
    size_t ncell = cells.size();
    size_t size = ncell * std::max(opt.nlay, 0);
    std::vector<float> buf(NMET3D * size);  // one record of every variable, variable slowest
    std::vector<Column> cols(ncell);
    double v[NMET3D];
    for (int t = 0; t < opt.nrec; ++t) {
        int date, time;
        recordtime(f.sdate, f.stime, t + opt.tflaghours, date, time);
        NCTRY(puttflag(ncid, ids, t, date, time));
        if (!datarecord(opt, t)) continue;
        for (size_t n = 0; n < ncell; ++n) cols[n] = column(cells[n], t);
        for (int l = 0; l < opt.nlay; ++l)
            for (size_t n = 0; n < ncell; ++n) {
                met3dvalues(level(cols[n], l, opt.nlay), v);
                for (int i = 0; i < NMET3D; ++i) buf[i * size + l * ncell + n] = (float)v[i];
            }
        for (int i = 0; i < NMET3D; ++i) NCTRY(putrecord(ncid, ids.var[i], t, opt.nlay, opt, &buf[i * size]));
    }
    return NC_NOERR;
}

int fillrestart(int ncid, const CaseOptions& opt)
{
    Layout f{SPECIES,     NSPECIES,
             opt.nlay,    vglvls(opt.nlay),
             false,       restartsdate(opt),
             opt.restime, "WR_CGRID",
             "",          "Computational grid instantaneous concentrations - for scenario continuation."};
    Ids ids;
    NCTRY(definecmaq(ncid, f, opt, ids));
    std::vector<Cell> cells = gridcells(opt);
    size_t ncell = cells.size(), nlay = std::max(opt.nlay, 0);
    std::vector<Chem> chem;
    for (const Cell& g : cells) chem.push_back(chemcell(g));
    std::vector<Profile> prof;
    for (size_t l = 0; l < nlay; ++l) prof.push_back(profile(refheight((int)l, opt.nlay)));
    std::vector<float> buf(ncell * nlay);
    double hour[NSPECIES];
    for (int t = 0; t < opt.resrec; ++t) {
        int date, time;
        recordtime(f.sdate, f.stime, t, date, time);
        NCTRY(puttflag(ncid, ids, t, date, time));
        hourfactors(t, hour);
        for (int k = 0; k < NSPECIES; ++k) {
            if (ids.var[k] < 0) continue;
            double factor = k == SP_NO2 ? opt.no2factor : 1.0;
            for (size_t l = 0; l < nlay; ++l)
                for (size_t n = 0; n < ncell; ++n) {
                    double v = species(k, chem[n], prof[l], hour) * factor;
                    // Without a member the value is written as before, bit for bit.
                    if (k == SP_NO2 && opt.member > 0)
                        v *= memberfactor(opt.member, cells[n].c, cells[n].r, (int)l, opt.ncol, opt.nrow);
                    buf[l * ncell + n] = (float)v;
                }
            NCTRY(putrecord(ncid, ids.var[k], t, opt.nlay, opt, buf.data()));
        }
    }
    return NC_NOERR;
}

int writecmaq(const std::string& path, const CaseOptions& opt, int (*fill)(int, const CaseOptions&))
{
    int ncid;
    NCTRY(nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &ncid));
    return finish(ncid, fill(ncid, opt));
}

}  // namespace

// ---------------------------------------------------------------- public

double value(const std::string& var, int c, int r, int l, int t, const CaseOptions& opt)
{
    Cell g = gridcell(c, r, opt);
    int i;
    if ((i = findfield(GRIDVARS, NGRID, var)) >= 0) {
        double v[NGRID];
        gridvalues(g, v);
        return v[i];
    }
    if ((i = findfield(SPECIES, NSPECIES, var)) >= 0) {
        double hour[NSPECIES];
        hourfactors(t, hour);
        double v = species(i, chemcell(g), profile(refheight(l, opt.nlay)), hour);
        if (i == SP_NO2 && opt.member > 0) v *= memberfactor(opt.member, c, r, l, opt.ncol, opt.nrow);
        return v;
    }
    if ((i = findfield(MET2DVARS, NMET2D, var)) >= 0) {
        double v[NMET2D];
        met2dvalues(column(g, t), v);
        return v[i];
    }
    if ((i = findfield(MET3DVARS, NMET3D, var)) >= 0) {
        double v[NMET3D];
        met3dvalues(level(column(g, t), l, opt.nlay), v);
        return v[i];
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double memberfactor(int member, int c, int r, int l, int ncol, int nrow)
{
    if (member <= 0) return 1.0;
    // Wave numbers, direction and phase drawn from the member's number: the
    // same member is the same field in every case, two members are unrelated.
    double ku = 0.6 + 0.9 * (0.5 + 0.5 * noise(member, 0, 11));
    double kv = 0.6 + 0.9 * (0.5 + 0.5 * noise(member, 0, 12));
    double turn = PI * noise(member, 0, 13), phase = PI * noise(member, 0, 14);
    double u = (c + 0.5) / std::max(ncol, 1), v = (r + 0.5) / std::max(nrow, 1);
    double a = std::cos(turn) * ku * u + std::sin(turn) * kv * v;
    double b = -std::sin(turn) * ku * u + std::cos(turn) * kv * v;
    double pattern = std::sin(2.0 * PI * a + phase) * std::cos(2.0 * PI * b - 0.5 * phase);
    return 1.0 + 0.04 * pattern * std::exp(-l / 8.0);
}

std::vector<float> vglvls(int nlay)
{
    std::vector<float> levels;
    for (int k = 0; k <= nlay; ++k) levels.push_back((float)eta(k, nlay));
    return levels;
}

int metsdate(const CaseOptions& opt) { return yyyyddd(opt.year, opt.month, opt.day); }

int restartsdate(const CaseOptions& opt) { return opt.resdate >= 0 ? opt.resdate : adddays(metsdate(opt), 1); }

int writegrid(const std::string& path, const CaseOptions& opt) { return writecmaq(path, opt, fillgrid); }
int writemet2d(const std::string& path, const CaseOptions& opt) { return writecmaq(path, opt, fillmet2d); }
int writemet3d(const std::string& path, const CaseOptions& opt) { return writecmaq(path, opt, fillmet3d); }
int writerestart(const std::string& path, const CaseOptions& opt) { return writecmaq(path, opt, fillrestart); }

std::string metfiledate(const CaseOptions& opt)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", ((opt.year % 100) + 100) % 100, opt.month, opt.day);
    return buf;
}

CasePaths casepaths(const std::string& root, const CaseOptions& opt, bool flat)
{
    char ymd[32];
    std::snprintf(ymd, sizeof ymd, "/%04d/%02d/%02d", opt.year, opt.month, opt.day);
    std::string sub = flat ? "" : ymd;
    std::string tail = "_20" + metfiledate(opt) + ".nc4";
    CasePaths p;
    p.grid = root + "/grid" + sub + "/GRIDCRO2D" + tail;
    p.met2d = root + "/met" + sub + "/METCRO2D" + tail;
    p.met3d = root + "/met" + sub + "/METCRO3D" + tail;
    p.restart = root + "/restart/CGRID.nc";
    return p;
}

std::string memberrestart(const std::string& root, int member)
{
    return root + "/restart/m" + std::to_string(member) + "/CGRID.nc";
}

int writecase(const std::string& root, const CaseOptions& opt, bool flat, int members)
{
    CasePaths p = casepaths(root, opt, flat);
    std::vector<std::string> restarts;
    for (int m = 1; m <= members; ++m) restarts.push_back(memberrestart(root, m));
    if (members <= 0) restarts.push_back(p.restart);
    std::vector<std::string> files = {p.grid, p.met2d, p.met3d};
    files.insert(files.end(), restarts.begin(), restarts.end());
    for (const std::string& file : files) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
        if (ec) return NC_EIO;
    }
    NCTRY(writegrid(p.grid, opt));
    NCTRY(writemet2d(p.met2d, opt));
    NCTRY(writemet3d(p.met3d, opt));
    if (members <= 0) return writerestart(p.restart, opt);
    for (int m = 1; m <= members; ++m) {
        CaseOptions one = opt;
        one.member = m;
        NCTRY(writerestart(restarts[(size_t)m - 1], one));
    }
    return NC_NOERR;
}

namespace {

// One variable of the first-guess layout: name, dimensions (slowest first), type.
struct AnalysisVar {
    const char* name;
    std::vector<const char*> dims;
    nc_type type;
    bool coordinates;
};

int putcoordinates(int ncid, int varid) { return puttext(ncid, varid, "coordinates", "XLONG XLAT"); }

int fillanalysis(int ncid, int nx, int ny, int nz, const float* no2, const float* lat, const float* lon,
                 const std::set<std::string>& omit)
{
    auto left = [&omit](const std::string& name) { return omit.count(name) != 0; };

    const char* dimname[7] = {"south-north", "south-north_stag", "west-east", "west-east_stag", "lev",
                              "time",        "DateStrLen"};
    size_t dimlen[7] = {(size_t)ny, (size_t)ny + 1, (size_t)nx, (size_t)nx + 1, (size_t)nz, NC_UNLIMITED, 19};
    std::vector<std::pair<std::string, int>> dims;
    for (int i = 0; i < 7; ++i) {
        if (left(dimname[i])) continue;
        int id;
        NCTRY(nc_def_dim(ncid, dimname[i], dimlen[i], &id));
        dims.push_back({dimname[i], id});
    }
    auto dimid = [&dims](const char* name) {
        for (auto& d : dims)
            if (d.first == name) return d.second;
        return -1;
    };

    const std::vector<AnalysisVar> vars = {
        {"XLAT", {"time", "south-north", "west-east"}, NC_FLOAT, true},
        {"XLONG", {"time", "south-north", "west-east"}, NC_FLOAT, true},
        {"SZ", {"time", "south-north", "west-east"}, NC_FLOAT, true},
        {"PSFC", {"time", "south-north", "west-east"}, NC_FLOAT, true},
        {"ZNU", {"time", "lev"}, NC_FLOAT, false},
        {"DXY_MC", {"time", "south-north_stag", "west-east"}, NC_FLOAT, false},
        {"time", {"time"}, NC_INT, false},
        {"PSOL", {"time", "lev", "south-north", "west-east"}, NC_FLOAT, true},
        {"PDASH", {"time", "lev", "south-north", "west-east"}, NC_FLOAT, true},
        {"TA", {"time", "lev", "south-north", "west-east"}, NC_FLOAT, true},
        {"QV", {"time", "lev", "south-north", "west-east"}, NC_FLOAT, true},
        {"NO2", {"time", "lev", "south-north", "west-east"}, NC_FLOAT, true},
    };
    std::vector<int> id(vars.size(), -1);
    for (size_t i = 0; i < vars.size(); ++i) {
        const AnalysisVar& v = vars[i];
        std::vector<int> d;
        for (const char* name : v.dims) d.push_back(dimid(name));
        if (left(v.name) || std::count(d.begin(), d.end(), -1) > 0) continue;
        NCTRY(nc_def_var(ncid, v.name, v.type, (int)d.size(), d.data(), &id[i]));
        if (v.coordinates) NCTRY(putcoordinates(ncid, id[i]));
        std::string name = v.name;
        if (name == "XLAT" || name == "XLONG") {
            bool isl = name == "XLAT";
            NCTRY(puttext(ncid, id[i], "description",
                          isl ? "LATITUDE, SOUTH IS NEGATIVE" : "LONGITUDE, WEST IS NEGATIVE"));
            NCTRY(puttext(ncid, id[i], "units", isl ? "degree_north" : "degree_east"));
            NCTRY(puttext(ncid, id[i], "stagger", ""));
        }
    }

    CaseOptions opt;
    opt.ncol = nx;
    opt.nrow = ny;
    opt.nlay = nz;
    const int cyclehour = 12;
    float dxy = 108000.0f;
    int when[6] = {opt.year, opt.month, opt.day, cyclehour, 0, 0};
    if (!left("DX")) NCTRY(nc_put_att_float(ncid, NC_GLOBAL, "DX", NC_FLOAT, 1, &dxy));
    if (!left("DY")) NCTRY(nc_put_att_float(ncid, NC_GLOBAL, "DY", NC_FLOAT, 1, &dxy));
    if (!left("TIME")) NCTRY(nc_put_att_int(ncid, NC_GLOBAL, "TIME", NC_INT, 6, when));
    NCTRY(nc_enddef(ncid));

    // Plausible companions of NO2: the synthetic met of the same grid at the cycle hour.
    size_t ncell = (size_t)std::max(nx, 0) * std::max(ny, 0), nlev = std::max(nz, 0);
    std::vector<float> xlat(ncell), xlong(ncell), sz(ncell), psfc(ncell), dxymc(ncell), znu(nlev);
    std::vector<float> psol(ncell * nlev), pdash(ncell * nlev), ta(ncell * nlev), qv(ncell * nlev), conc(ncell * nlev);
    std::vector<double> layersum(nlev, 0.0);
    std::vector<Cell> cells = gridcells(opt);
    double hour[NSPECIES];
    hourfactors(0, hour);
    for (size_t n = 0; n < ncell; ++n) {
        const Cell& g = cells[n];
        Column col = column(g, cyclehour);
        Chem chem = chemcell(g);
        xlat[n] = lat ? lat[n] : (float)g.lat;
        xlong[n] = lon ? lon[n] : (float)g.lon;
        sz[n] = (float)g.ht;
        psfc[n] = (float)(col.prsfc * col.f);
        dxymc[n] = (float)(opt.xcell / std::sqrt(g.msfx2));
        for (size_t l = 0; l < nlev; ++l) {
            Level lv = level(col, (int)l, nz);
            size_t at = l * ncell + n;
            psol[at] = (float)lv.ptop;
            pdash[at] = (float)lv.pres;
            ta[at] = (float)lv.ta;
            qv[at] = (float)lv.qv;
            conc[at] = no2 ? no2[at] : (float)species(SP_NO2, chem, profile(refheight((int)l, nz)), hour);
            layersum[l] += lv.pres;
        }
    }
    for (size_t l = 0; l < nlev; ++l) znu[l] = (float)(layersum[l] / double(std::max<size_t>(ncell, 1)) / 101300.0);

    // Record 0 only; "time" and the extra staggered row of DXY_MC keep their fill values.
    size_t s2[3] = {0, 0, 0}, c2[3] = {1, (size_t)ny, (size_t)nx};
    size_t s3[4] = {0, 0, 0, 0}, c3[4] = {1, nlev, (size_t)ny, (size_t)nx};
    size_t sl[2] = {0, 0}, cl[2] = {1, nlev};
    const float* data[12] = {xlat.data(), xlong.data(), sz.data(),    psfc.data(), znu.data(), dxymc.data(),
                             nullptr,     psol.data(),  pdash.data(), ta.data(),   qv.data(),  conc.data()};
    for (size_t i = 0; i < vars.size(); ++i) {
        if (id[i] < 0 || !data[i]) continue;
        size_t rank = vars[i].dims.size();
        const size_t* start = rank == 2 ? sl : rank == 3 ? s2 : s3;
        const size_t* count = rank == 2 ? cl : rank == 3 ? c2 : c3;
        NCTRY(nc_put_vara_float(ncid, id[i], start, count, data[i]));
    }
    return NC_NOERR;
}

}  // namespace

int writeanalysis(const std::string& path, int nx, int ny, int nz, const float* no2, const float* lat, const float* lon,
                  const std::set<std::string>& omit)
{
    int ncid;
    NCTRY(nc_create(path.c_str(), NC_CLOBBER, &ncid));
    return finish(ncid, fillanalysis(ncid, nx, ny, nz, no2, lat, lon, omit));
}

}  // namespace casegen
