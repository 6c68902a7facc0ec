#pragma once
// The region of the restart file's NO2 that an update reads and writes back:
// the lowest nz layers of the first time step, ny rows by nx columns, from
// the file's first row and column.

#include <cstddef>
#include <string>

struct No2Region {
    int nx = 0, ny = 0, nz = 0;
};

// A cell of the region, counted from 0 in file order, as people count it:
// "column I row J layer K", each from 1.
std::string cellname(const No2Region& r, long c);

// The region as a hyperslab of a (TSTEP, LAY, ROW, COL) variable.
struct RegionSlab {
    std::size_t start[4];
    std::size_t count[4];
};
RegionSlab regionslab(const No2Region& r);

// Reads or writes the region of a float variable of four dimensions, nx*ny*nz
// values in file order. netCDF's status; a variable of another rank is not
// read (NC_EINVALCOORDS).
int readregion(int ncid, int varid, const No2Region& r, float* values);
int writeregion(int ncid, int varid, const No2Region& r, const float* values);
