// floor_updater: the restart updater's netCDF input and output and nothing
// else, as a lower bound for its run time and memory. It reads the analysis
// and the restart's NO2, writes an increment file of the same layout and size,
// writes the analysed NO2 into the restart file in place and reads it back.
//
// usage: floor_updater [--fsync] ANALYSIS RESTART INCREMENT
//   --fsync: the durable floor: the three syncs any durable update needs, of
//            the increment file, of its folder and of the restart

#include <fcntl.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "floor.h"

namespace {

// Returns the id so that a lookup can sit inside a read call. A missing variable ends the program,
// so callers need no test of their own.
int varid(int ncid, const char* name)
{
    int id = -1;
    check(nc_inq_varid(ncid, name, &id), name);
    return id;
}

// Defines a float variable with its coordinates and units attributes. The file must be in define
// mode, and dims lists the slowest-varying dimension first.
int definefloat(int ncid, const char* name, int ndims, const int* dims, const char* units)
{
    int id = -1;
    check(nc_def_var(ncid, name, NC_FLOAT, ndims, dims, &id), name);
    const char coords[] = "XLONG XLAT";
    check(nc_put_att_text(ncid, id, "coordinates", std::strlen(coords), coords), name);
    check(nc_put_att_text(ncid, id, "units", std::strlen(units), units), name);
    return id;
}

void syncpath(const std::string& path, bool data)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || (data ? fdatasync(fd) : fsync(fd)) != 0) {
        std::fprintf(stderr, "floor_updater: cannot sync %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    close(fd);
}

std::string folderof(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool durable = argc > 1 && std::strcmp(argv[1], "--fsync") == 0;
    if (argc != 4 + int(durable)) {
        std::fprintf(stderr, "usage: floor_updater [--fsync] ANALYSIS RESTART INCREMENT\n");
        return 2;
    }
    const char* analysispath = argv[1 + int(durable)];
    const char* restartpath = argv[2 + int(durable)];
    const char* incpath = argv[3 + int(durable)];

    int ncgsi = -1;
    check(nc_open(analysispath, NC_NOWRITE, &ncgsi), analysispath);
    const size_t ny = dimlength(ncgsi, "south-north");
    const size_t nx = dimlength(ncgsi, "west-east");
    const size_t nz = dimlength(ncgsi, "lev");
    const size_t n2 = nx * ny, n3 = n2 * nz;

    const size_t s3[4] = {0, 0, 0, 0}, c3[4] = {1, nz, ny, nx};
    const size_t s2[3] = {0, 0, 0}, c2[3] = {1, ny, nx};
    auto analysis = field(n3), restart = field(n3), lat = field(n2), lon = field(n2);
    check(nc_get_vara_float(ncgsi, varid(ncgsi, "NO2"), s3, c3, analysis.get()), "analysis NO2");
    check(nc_get_vara_float(ncgsi, varid(ncgsi, "XLAT"), s2, c2, lat.get()), "XLAT");
    check(nc_get_vara_float(ncgsi, varid(ncgsi, "XLONG"), s2, c2, lon.get()), "XLONG");

    int ncres = -1;
    check(nc_open(restartpath, NC_WRITE, &ncres), restartpath);
    const int resno2 = varid(ncres, "NO2");
    check(nc_get_vara_float(ncres, resno2, s3, c3, restart.get()), "restart NO2");
    int sdate = 0, stime = 0;
    check(nc_get_att_int(ncres, NC_GLOBAL, "SDATE", &sdate), "SDATE");
    check(nc_get_att_int(ncres, NC_GLOBAL, "STIME", &stime), "STIME");

    // Increment file: classic format, netCDF's default fill mode.
    int ncinc = -1;
    check(nc_create(incpath, NC_CLOBBER, &ncinc), incpath);
    int sn, we, lev, time;
    check(nc_def_dim(ncinc, "south-north", ny, &sn), "south-north");
    check(nc_def_dim(ncinc, "west-east", nx, &we), "west-east");
    check(nc_def_dim(ncinc, "lev", nz, &lev), "lev");
    check(nc_def_dim(ncinc, "time", 1, &time), "time");
    const int d3[4] = {time, lev, sn, we}, d2[2] = {sn, we};
    const int incid = definefloat(ncinc, "INCNO2", 4, d3, "ppmV");
    const int no2id = definefloat(ncinc, "NO2", 4, d3, "ppmV");
    const int xlatid = definefloat(ncinc, "XLAT", 2, d2, "degree_north");
    const int xlonid = definefloat(ncinc, "XLONG", 2, d2, "degree_east");
    check(nc_put_att_int(ncinc, NC_GLOBAL, "SDATE", NC_INT, 1, &sdate), "SDATE");
    check(nc_put_att_int(ncinc, NC_GLOBAL, "STIME", NC_INT, 1, &stime), "STIME");
    check(nc_enddef(ncinc), "nc_enddef");
    check(nc_put_var_float(ncinc, xlatid, lat.get()), "XLAT");
    check(nc_put_var_float(ncinc, xlonid, lon.get()), "XLONG");
    check(nc_put_var_float(ncinc, incid, restart.get()), "INCNO2");
    check(nc_put_var_float(ncinc, no2id, analysis.get()), "NO2");

    check(nc_put_vara_float(ncres, resno2, s3, c3, analysis.get()), "restart NO2 write");
    check(nc_close(ncres), restartpath);
    check(nc_close(ncinc), incpath);
    if (durable) {
        syncpath(incpath, false);
        syncpath(folderof(incpath), false);
        syncpath(restartpath, true);
    }

    // Read back what the restart file now holds.
    check(nc_open(restartpath, NC_NOWRITE, &ncres), restartpath);
    check(nc_get_vara_float(ncres, varid(ncres, "NO2"), s3, c3, restart.get()), "restart NO2 read-back");
    check(nc_close(ncres), restartpath);
    check(nc_close(ncgsi), analysispath);

    std::printf("floor_updater %zu x %zu x %zu, wrote %s and %s\n", nx, ny, nz, incpath, restartpath);
    return 0;
}
