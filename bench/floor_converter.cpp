// floor_converter: the converter's netCDF input and output and nothing else,
// as a lower bound for its run time and memory. It reads the same fields with
// one hyperslab each and writes a first-guess file of the same layout and
// size, filled from whatever arrays it has read.
//
// usage: floor_converter GRIDCRO2D METCRO2D METCRO3D RESTART RECORD OUTFILE
//   RECORD: met record of the cycle hour, counted from 0

#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "floor.h"

namespace {

// Looks the variable up by name and reads one hyperslab in a single call. start and count need one
// entry for each dimension of the variable, and dest must hold the product of the counts. A
// failure in either step ends the program with the variable's name in the message.
void readfloat(int ncid, const char* name, const size_t* start, const size_t* count, float* dest)
{
    int varid = -1;
    check(nc_inq_varid(ncid, name, &varid), name);
    check(nc_get_vara_float(ncid, varid, start, count, dest), name);
}

// The length passed is strlen, so the terminating null is not stored. The file must still be in
// define mode.
void puttext(int ncid, int varid, const char* name, const char* text)
{
    check(nc_put_att_text(ncid, varid, name, std::strlen(text), text), name);
}

// Returns the new variable's id for the attribute and data calls that follow. dims lists dimension
// ids with the slowest-varying first, and the file must be in define mode.
int definefloat(int ncid, const char* name, int ndims, const int* dims, bool coordinates)
{
    int varid = -1;
    check(nc_def_var(ncid, name, NC_FLOAT, ndims, dims, &varid), name);
    if (coordinates) puttext(ncid, varid, "coordinates", "XLONG XLAT");
    return varid;
}

}  // namespace

int main(int argc, char** argv)
{
    // Seven counts the program name plus the six arguments.
    if (argc != 7) {
        std::fprintf(stderr, "usage: floor_converter GRIDCRO2D METCRO2D METCRO3D RESTART RECORD OUTFILE\n");
        return 2;
    }
    const char* gridpath = argv[1];
    const char* met2dpath = argv[2];
    const char* met3dpath = argv[3];
    const char* restartpath = argv[4];
    // Used directly as the index on the time dimension of both met files, so RECORD 12 picks the
    // thirteenth record.
    const size_t record = std::strtoul(argv[5], nullptr, 10);
    const char* outpath = argv[6];

    // Grid file: extents, cell size and the surface fields of the first record.
    int ncid = -1;
    check(nc_open(gridpath, NC_NOWRITE, &ncid), gridpath);
    const size_t ncol = dimlength(ncid, "COL"), nrow = dimlength(ncid, "ROW");
    // Values in one horizontal layer: 4 columns by 3 rows give 12.
    const size_t n2 = ncol * nrow;
    auto lat = field(n2), lon = field(n2), ht = field(n2), msfx2 = field(n2), psfc = field(n2);
    float xcell = 0, ycell = 0;
    check(nc_get_att_float(ncid, NC_GLOBAL, "XCELL", &xcell), "XCELL");
    check(nc_get_att_float(ncid, NC_GLOBAL, "YCELL", &ycell), "YCELL");
    {
        // One record, one layer, all rows and columns. Columns vary fastest, so row r, column c
        // lands at index r * ncol + c.
        const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, 1, nrow, ncol};
        readfloat(ncid, "LAT", start, count, lat.get());
        readfloat(ncid, "LON", start, count, lon.get());
        readfloat(ncid, "HT", start, count, ht.get());
        readfloat(ncid, "MSFX2", start, count, msfx2.get());
    }
    check(nc_close(ncid), gridpath);

    // Restart file: layer count first, since the 3-D fields are sized by it.
    int ncres = -1;
    // Has its own handle because this file stays open while the met files are opened and closed
    // through ncid.
    check(nc_open(restartpath, NC_NOWRITE, &ncres), restartpath);
    const size_t nlay = dimlength(ncres, "LAY");
    const size_t n3 = n2 * nlay;

    check(nc_open(met2dpath, NC_NOWRITE, &ncid), met2dpath);
    {
        // Only the first index moves with the cycle hour. A record past the end of the file makes
        // the read return an error, which ends the program.
        const size_t start[4] = {record, 0, 0, 0}, count[4] = {1, 1, nrow, ncol};
        readfloat(ncid, "PRSFC", start, count, psfc.get());
    }
    check(nc_close(ncid), met2dpath);

    // These eight arrays stay allocated until main returns, so together they add 8 * n3 floats to
    // the peak memory.
    auto pres = field(n3), dens = field(n3), densj = field(n3), zh = field(n3), zf = field(n3), ta = field(n3),
         qv = field(n3), no2 = field(n3);
    check(nc_open(met3dpath, NC_NOWRITE, &ncid), met3dpath);
    {
        // Takes all layers in one read, so layer k, row r, column c lands at index k * n2 + r *
        // ncol + c.
        const size_t start[4] = {record, 0, 0, 0}, count[4] = {1, nlay, nrow, ncol};
        readfloat(ncid, "PRES", start, count, pres.get());
        readfloat(ncid, "DENS", start, count, dens.get());
        readfloat(ncid, "DENSA_J", start, count, densj.get());
        readfloat(ncid, "ZH", start, count, zh.get());
        readfloat(ncid, "ZF", start, count, zf.get());
        readfloat(ncid, "TA", start, count, ta.get());
        readfloat(ncid, "QV", start, count, qv.get());
    }
    check(nc_close(ncid), met3dpath);

    int tflag[2] = {0, 0};
    {
        // The restart is read at record 0, whatever RECORD says.
        const size_t start[4] = {0, 0, 0, 0}, count[4] = {1, nlay, nrow, ncol};
        readfloat(ncres, "NO2", start, count, no2.get());
        int varid = -1;
        check(nc_inq_varid(ncres, "TFLAG", &varid), "TFLAG");
        // TFLAG has three dimensions; this takes both integers of its first entry in record 0,
        // which exactly fills tflag.
        const size_t tstart[3] = {0, 0, 0}, tcount[3] = {1, 1, 2};
        check(nc_get_vara_int(ncres, varid, tstart, tcount, tflag), "TFLAG");
    }
    check(nc_close(ncres), restartpath);

    // First-guess file: classic format, netCDF's default fill mode.
    check(nc_create(outpath, NC_CLOBBER, &ncid), outpath);
    int sn, snstag, we, westag, lev, time, datestrlen;
    // The staggered dimensions are one longer than the plain ones: 3 rows and 4 columns give 4 and
    // 5.
    check(nc_def_dim(ncid, "south-north", nrow, &sn), "south-north");
    check(nc_def_dim(ncid, "south-north_stag", nrow + 1, &snstag), "south-north_stag");
    check(nc_def_dim(ncid, "west-east", ncol, &we), "west-east");
    check(nc_def_dim(ncid, "west-east_stag", ncol + 1, &westag), "west-east_stag");
    check(nc_def_dim(ncid, "lev", nlay, &lev), "lev");
    // The classic format allows an unlimited dimension only as a variable's first, which is why
    // time leads each of the shapes below.
    check(nc_def_dim(ncid, "time", NC_UNLIMITED, &time), "time");
    check(nc_def_dim(ncid, "DateStrLen", 19, &datestrlen), "DateStrLen");

    const int d2[3] = {time, sn, we}, dl[2] = {time, lev}, dstag[3] = {time, snstag, we};
    const int d3[4] = {time, lev, sn, we};
    const int xlat = definefloat(ncid, "XLAT", 3, d2, true);
    puttext(ncid, xlat, "description", "LATITUDE, SOUTH IS NEGATIVE");
    puttext(ncid, xlat, "units", "degree_north");
    puttext(ncid, xlat, "stagger", "");
    const int xlong = definefloat(ncid, "XLONG", 3, d2, true);
    puttext(ncid, xlong, "description", "LONGITUDE, WEST IS NEGATIVE");
    puttext(ncid, xlong, "units", "degree_east");
    puttext(ncid, xlong, "stagger", "");
    const int sz = definefloat(ncid, "SZ", 3, d2, true);
    const int psfcid = definefloat(ncid, "PSFC", 3, d2, true);
    const int znu = definefloat(ncid, "ZNU", 2, dl, false);
    const int dxymc = definefloat(ncid, "DXY_MC", 3, dstag, false);
    int timeid = -1;
    // No data call follows for this variable, so its value in record 0 is the fill value that
    // netCDF writes.
    check(nc_def_var(ncid, "time", NC_INT, 1, &time, &timeid), "time");
    const int psol = definefloat(ncid, "PSOL", 4, d3, true);
    const int pdash = definefloat(ncid, "PDASH", 4, d3, true);
    const int taid = definefloat(ncid, "TA", 4, d3, true);
    const int qvid = definefloat(ncid, "QV", 4, d3, true);
    const int no2id = definefloat(ncid, "NO2", 4, d3, true);

    // The global attributes are constants, not taken from the inputs; they take up the same header
    // bytes whatever their values.
    const float dxy = 108000.0f;
    const int when[6] = {2020, 7, 1, 12, 0, 0};
    check(nc_put_att_float(ncid, NC_GLOBAL, "DX", NC_FLOAT, 1, &dxy), "DX");
    check(nc_put_att_float(ncid, NC_GLOBAL, "DY", NC_FLOAT, 1, &dxy), "DY");
    check(nc_put_att_int(ncid, NC_GLOBAL, "TIME", NC_INT, 6, when), "TIME");
    // Ends define mode. The data calls below would return an error before this point, and the
    // definitions above would after it.
    check(nc_enddef(ncid), "nc_enddef");

    // Record 0 of each variable; the last staggered row of DXY_MC keeps its fill value.
    const size_t s2[3] = {0, 0, 0}, c2[3] = {1, nrow, ncol};
    const size_t s3[4] = {0, 0, 0, 0}, c3[4] = {1, nlay, nrow, ncol};
    // ZNU has no horizontal dimensions, so it takes nlay values only.
    const size_t sl[2] = {0, 0}, cl[2] = {1, nlay};
    check(nc_put_vara_float(ncid, xlat, s2, c2, lat.get()), "XLAT");
    check(nc_put_vara_float(ncid, xlong, s2, c2, lon.get()), "XLONG");
    check(nc_put_vara_float(ncid, sz, s2, c2, ht.get()), "SZ");
    check(nc_put_vara_float(ncid, psfcid, s2, c2, psfc.get()), "PSFC");
    // Writes the first nlay floats of zf as they lie in memory, which run along the columns of the
    // lowest-index layer and not up through the layers.
    check(nc_put_vara_float(ncid, znu, sl, cl, zf.get()), "ZNU");
    check(nc_put_vara_float(ncid, dxymc, s2, c2, msfx2.get()), "DXY_MC");
    check(nc_put_vara_float(ncid, psol, s3, c3, dens.get()), "PSOL");
    check(nc_put_vara_float(ncid, pdash, s3, c3, pres.get()), "PDASH");
    check(nc_put_vara_float(ncid, taid, s3, c3, ta.get()), "TA");
    check(nc_put_vara_float(ncid, qvid, s3, c3, qv.get()), "QV");
    check(nc_put_vara_float(ncid, no2id, s3, c3, no2.get()), "NO2");
    // Buffered data may reach the disk only here, so a failed write can first show in this status.
    check(nc_close(ncid), outpath);

    // Extents are printed as columns, rows, layers, the reverse of the order in which the arrays
    // are indexed.
    std::printf("floor_converter %zu x %zu x %zu, TFLAG %d %d, wrote %s\n", ncol, nrow, nlay, tflag[0], tflag[1],
                outpath);
    return 0;
}
