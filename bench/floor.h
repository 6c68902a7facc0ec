#pragma once
// What both I/O floors share: a failed netCDF call ends the floor, and fields
// are left uninitialised, as a field that a read fills at once needs no extra
// pass over memory.

#include <netcdf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

inline void check(int status, const char* what)
{
    if (status == NC_NOERR) return;
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, nc_strerror(status));
    std::exit(1);
}

inline size_t dimlength(int ncid, const char* name)
{
    int dimid = -1;
    check(nc_inq_dimid(ncid, name, &dimid), name);
    size_t len = 0;
    check(nc_inq_dimlen(ncid, dimid, &len), name);
    return len;
}

inline std::unique_ptr<float[]> field(size_t n) { return std::unique_ptr<float[]>(new float[n]); }
