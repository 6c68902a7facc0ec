#include <netcdf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdflayout.h"
#include "cmaqfile.h"
#include "converter.h"
#include "fatal.h"
#include "safefile.h"
#include "textfield.h"

namespace {

// Grid spacing written as the file's DX and DY.
const float DXY = 108000.0f;

// Species and met-field tables; only a few entries name variables of the file.
const char* const CVAR[35] = {"NO2     ", "O3      ", "CO      ", "PAN     ", "SO2     ", "ASO4J   ", "ASO4I   ",
                              "ANH4J   ", "ANH4I   ", "ANO3J   ", "ANO3I   ", "AORGAJ  ", "AORGAI  ", "AORGPAJ ",
                              "AORGPAI ", "AORGBJ  ", "AORGBI  ", "AECJ    ", "AECI    ", "A25J    ", "A25I    ",
                              "ACORS   ", "ASOIL   ", "AH2OJ   ", "AH2OI   ", "ANAJ    ", "ANAI    ", "ACLJ    ",
                              "ACLI    ", "ANAK    ", "ACLK    ", "ASO4K   ", "ANO3K   ", "AH2OK   ", "NH3     "};
const char* const CVARP[6] = {"P       ", "DENS    ", "ZF      ", "ZH      ", "TA      ", "QV      "};

const char COORDS[] = "XLONG XLAT";

void putcoords(int ncid, int varid) { nc_put_att_text(ncid, varid, "coordinates", std::strlen(COORDS), COORDS); }

void puttext(int ncid, int varid, const char* name, const char* text)
{
    nc_put_att_text(ncid, varid, name, std::strlen(text), text);
}

// End of definitions, the data writes and the close stop the run on failure
// with a report on standard error and a non-zero exit status.
void mustsucceed(int status, const char* operation)
{
    if (status == NC_NOERR) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", operation, nc_strerror(status));
    std::exit(1);
}

// The staggered row beyond the grid, as netCDF's fill would leave it.
void writefill(int ncid, int varid, int row, int ncol)
{
    float* fill = static_cast<float*>(std::malloc(sizeof(float) * size_t(ncol)));
    for (int i = 0; i < ncol; ++i) fill[i] = NC_FILL_FLOAT;
    const size_t start[3] = {0, size_t(row), 0};
    const size_t count[3] = {1, 1, size_t(ncol)};
    mustsucceed(nc_put_vara_float(ncid, varid, start, count, fill), "nc_put_vara_float DXY_MC");
    std::free(fill);
}

}  // namespace

void writefirstguess(const ConverterFields& f, const int itsave[6], const std::string& yymd, const std::string& hrs,
                     const std::string& cpathout)
{
    const int ncol = f.ncol, nrow = f.nrow, nlay = f.nlay;
    int IVAR[35] = {0};
    int IVARP[6] = {0};

    const std::string datetext =
        yymd.substr(0, 4) + "-" + yymd.substr(4, 2) + "-" + yymd.substr(6, 2) + "_" + hrs + ":00:00";
    const std::string d = trimmed(cpathout);
    const std::string filen = trimmed(
        pathfield("first-guess file path", d + (!d.empty() && d.back() == '/' ? "" : "/") + "cmaq_d01_" + datetext));
    std::printf("fileout cmaqtogsifile filen %s\n", filen.c_str());
    std::fflush(stdout);

    // One level only; a directory that cannot be made shows when the file is created.
    mkdir(d.c_str(), 0777);
    std::printf("pathout %s\n", d.c_str());
    std::printf("create %s\n", filen.c_str());

    // Written under a partial name and renamed once whole and on disk: an
    // earlier first guess stays as it was until then.
    static SafeFile out;
    const std::string why = safebegin(filen, out);
    if (!why.empty()) fatalmsg("error open filen\n" + why);
    int ncid = -1;
    std::size_t hint = NCBUFFERHINT;
    int status = nc__create(out.partial.c_str(), NC_CLOBBER, 0, &hint, &ncid);
    if (status != NC_NOERR) ncfatal("error open filen", status);
    // Every byte of the one record is written below, the fill values where the
    // layout leaves data unwritten included, so prefilling would only write
    // the file twice.
    int oldfill;
    nc_set_fill(ncid, NC_NOFILL, &oldfill);
    std::printf("find nc %d %d\n", ncol, nrow);
    std::fflush(stdout);

    int sn, snstag, we, westag, lev, time, datestrlen;
    nc_def_dim(ncid, "south-north", nrow, &sn);
    nc_def_dim(ncid, "south-north_stag", nrow + 1, &snstag);
    nc_def_dim(ncid, "west-east", ncol, &we);
    nc_def_dim(ncid, "west-east_stag", ncol + 1, &westag);
    nc_def_dim(ncid, "lev", nlay, &lev);
    nc_def_dim(ncid, "time", NC_UNLIMITED, &time);
    nc_def_dim(ncid, "DateStrLen", 19, &datestrlen);

    // Dimension lists in file order, slowest first.
    const int dim2[3] = {time, sn, we};
    const int dims[2] = {time, lev};
    const int dimss[3] = {time, snstag, we};
    int xlat, xlong, szid, psfcid, znu, dxymc;
    nc_def_var(ncid, "XLAT", NC_FLOAT, 3, dim2, &xlat);
    nc_def_var(ncid, "XLONG", NC_FLOAT, 3, dim2, &xlong);
    nc_def_var(ncid, "SZ", NC_FLOAT, 3, dim2, &szid);
    nc_def_var(ncid, "PSFC", NC_FLOAT, 3, dim2, &psfcid);
    nc_def_var(ncid, "ZNU", NC_FLOAT, 2, dims, &znu);
    nc_def_var(ncid, "DXY_MC", NC_FLOAT, 3, dimss, &dxymc);

    putcoords(ncid, szid);
    nc_put_att_float(ncid, NC_GLOBAL, "DX", NC_FLOAT, 1, &DXY);
    nc_put_att_float(ncid, NC_GLOBAL, "DY", NC_FLOAT, 1, &DXY);
    nc_put_att_int(ncid, NC_GLOBAL, "TIME", NC_INT, 6, itsave);
    putcoords(ncid, psfcid);
    putcoords(ncid, xlat);
    putcoords(ncid, xlong);
    puttext(ncid, xlong, "description", "LONGITUDE, WEST IS NEGATIVE");
    puttext(ncid, xlong, "units", "degree_east");
    puttext(ncid, xlong, "stagger", "");
    puttext(ncid, xlat, "description", "LATITUDE, SOUTH IS NEGATIVE");
    puttext(ncid, xlat, "units", "degree_north");
    puttext(ncid, xlat, "stagger", "");

    int timeid;
    nc_def_var(ncid, "time", NC_INT, 1, &time, &timeid);
    std::printf("latdimid %d %d %d\n", sn + 1, we + 1, time + 1);
    std::fflush(stdout);
    std::printf("NF_FLOAT 5\n");
    std::printf("isizdat 5\n");
    std::fflush(stdout);

    const int dim3[4] = {time, lev, sn, we};
    std::printf("filled ivdim\n");
    std::fflush(stdout);

    int varid, pdashid;
    nc_def_var(ncid, "PSOL", NC_FLOAT, 4, dim3, &varid);
    IVARP[0] = varid + 1;
    putcoords(ncid, varid);
    nc_def_var(ncid, "PDASH", NC_FLOAT, 4, dim3, &pdashid);
    putcoords(ncid, pdashid);
    std::printf("cvarp 1 %s ivarp %d\n", CVARP[0], IVARP[0]);
    std::fflush(stdout);

    for (int n = 5; n <= 6; ++n) {
        nc_def_var(ncid, trimmed(CVARP[n - 1]).c_str(), NC_FLOAT, 4, dim3, &varid);
        IVARP[n - 1] = varid + 1;
        putcoords(ncid, varid);
        std::printf("cvar %d %s %d\n", n, CVAR[n - 1], IVAR[n - 1]);
    }
    std::printf("cvar nv 1 %s ivar %d\n", CVAR[0], IVAR[0]);
    std::printf("isizdat 5 ivdim3 %d %d %d %d\n", we + 1, sn + 1, lev + 1, time + 1);
    std::fflush(stdout);

    nc_def_var(ncid, trimmed(CVAR[0]).c_str(), NC_FLOAT, 4, dim3, &varid);
    IVAR[0] = varid + 1;
    putcoords(ncid, varid);
    std::printf("cvar 1 %s %d\n", CVAR[0], IVAR[0]);
    std::fflush(stdout);
    std::printf("%d %d %d\n", xlat + 1, xlong + 1, timeid + 1);
    std::fflush(stdout);

    std::printf("end definitions ncendf %d\n", ncid);
    status = nc_enddef(ncid);
    mustsucceed(status, "nc_enddef");
    std::printf("iret %d nlay %d\n", status, nlay);

    std::printf("output xlatid %d\n", xlat + 1);
    std::fflush(stdout);
    const size_t start2[3] = {0, 0, 0};
    const size_t count2[3] = {1, size_t(nrow), size_t(ncol)};
    const size_t start3[4] = {0, 0, 0, 0};
    const size_t count3[4] = {1, size_t(nlay), size_t(nrow), size_t(ncol)};
    const size_t startl[2] = {0, 0};
    const size_t countl[2] = {1, size_t(nlay)};

    // This write creates record 0; the whole-variable writes after it cover just that record.
    mustsucceed(nc_put_vara_float(ncid, xlat, start2, count2, f.ALAT), "nc_put_vara_float XLAT");
    std::printf("istart2 1 1 1 icount2 %d %d 1\n", ncol, nrow);
    status = nc_put_var_float(ncid, xlat, f.ALAT);
    if (status != NC_NOERR) ncfatal("error put alat", status);
    status = nc_put_var_float(ncid, xlong, f.ALON);
    if (status != NC_NOERR) ncfatal("error put alon", status);

    // The last staggered row of DXY_MC holds the fill value.
    mustsucceed(nc_put_vara_float(ncid, dxymc, start2, count2, f.DXY_MC), "nc_put_vara_float DXY_MC");
    writefill(ncid, dxymc, nrow, ncol);
    mustsucceed(nc_put_vara_float(ncid, szid, start2, count2, f.SZ), "nc_put_vara_float SZ");
    std::printf("did sz\n");
    std::fflush(stdout);

    // "time" is never given a value: it holds the fill value.
    const size_t first = 0;
    const int timefill = NC_FILL_INT;
    mustsucceed(nc_put_var1_int(ncid, timeid, &first, &timefill), "nc_put_var1_int time");
    std::printf("itsave %d %d %d %d %d %d timeid %d ncid %d\n", itsave[0], itsave[1], itsave[2], itsave[3], itsave[4],
                itsave[5], timeid + 1, ncid);
    std::fflush(stdout);
    std::printf("did it\n");
    std::fflush(stdout);

    // PSOL carries the layer tops, full levels 1 to nlay; the surface is in PSFC.
    const long n2 = long(ncol) * nrow;
    mustsucceed(nc_put_vara_float(ncid, IVARP[0] - 1, start3, count3, f.P + n2), "nc_put_vara_float PSOL");
    mustsucceed(nc_put_vara_float(ncid, pdashid, start3, count3, f.PDASH), "nc_put_vara_float PDASH");

    float* sigma = newfield(nlay);
    layersigma(ncol, nrow, nlay, f.PDASH, sigma);
    mustsucceed(nc_put_vara_float(ncid, znu, startl, countl, sigma), "nc_put_vara_float ZNU");
    mustsucceed(nc_put_vara_float(ncid, psfcid, start2, count2, f.PSFC), "nc_put_vara_float PSFC");

    const long n3 = n2 * nlay;
    echorange("no2", f.NO2, n3);
    mustsucceed(nc_put_vara_float(ncid, IVAR[0] - 1, start3, count3, f.NO2), "nc_put_vara_float NO2");
    mustsucceed(nc_put_vara_float(ncid, IVARP[4] - 1, start3, count3, f.TEMP), "nc_put_vara_float TA");
    mustsucceed(nc_put_vara_float(ncid, IVARP[5] - 1, start3, count3, f.QV), "nc_put_vara_float QV");

    // Synced, closed and read back before it takes its name.
    const NetcdfCommit done = commitnetcdf(ncid, out, "QV", f.QV, n3);
    if (done.failedcall != nullptr) mustsucceed(done.status, done.failedcall);
    if (!done.why.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", filen.c_str(), done.why.c_str());
        std::exit(1);
    }
    normalend();
}
