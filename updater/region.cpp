/*
 * Turns a region into the one netCDF start and count that reading and writing share, so both touch
 * the same cells, and names a cell from its flat index.
 */
#include "region.h"

#include <netcdf.h>

#include "cmaqfile.h"

std::string cellname(const No2Region& r, long c)
{
    const long plane = long(r.nx) * r.ny;
    // With nx 4 and ny 3, c 23 gives column 4 row 3 layer 2.
    return "column " + std::to_string(c % r.nx + 1) + " row " + std::to_string(c % plane / r.nx + 1) + " layer " +
           std::to_string(c / plane + 1);
}

RegionSlab regionslab(const No2Region& r)
{
    return {{0, 0, 0, 0}, {1, std::size_t(r.nz), std::size_t(r.ny), std::size_t(r.nx)}};
}

int readregion(int ncid, int varid, const No2Region& r, float* values)
{
    const RegionSlab s = regionslab(r);
    return getslab(ncid, varid, 4, s.start, s.count, values);
}

int writeregion(int ncid, int varid, const No2Region& r, const float* values)
{
    const RegionSlab s = regionslab(r);
    return nc_put_vara_float(ncid, varid, s.start, s.count, values);
}
