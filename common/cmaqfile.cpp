#include "cmaqfile.h"

#include <netcdf.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "fieldscan.h"
#include "floattext.h"

void dimcheck(int ncid, const char* name, int expected, const char* msgid, const char* msglen, const char* msgmatch)
{
    int dimid = -1;
    int status = nc_inq_dimid(ncid, name, &dimid);
    if (status != NC_NOERR) ncfatal(msgid, status);
    std::size_t len = 0;
    status = nc_inq_dimlen(ncid, dimid, &len);
    if (status != NC_NOERR) ncfatal(msglen, status);
    if (len != static_cast<std::size_t>(expected)) {
        // Some labels end in a blank of their own: no second one then.
        std::string label = msgmatch;
        if (label.back() != ' ') label += ' ';
        std::printf("%s%d %zu\n", label.c_str(), expected, len);
        fatalstop();
    }
}

void echorange(const char* label, const float* a, std::size_t n)
{
    float hi, lo;
    rangeof(a, n, hi, lo);
    const std::size_t len = std::strlen(label);
    const char* gap = len > 0 && label[len - 1] == ' ' ? "" : " ";
    std::printf("%s%s%s %s\n", label, gap, floattext(hi).c_str(), floattext(lo).c_str());
}

float* newfield(long n, PageAdvice advice)
{
    if (n < 0 || std::size_t(n) > SIZE_MAX / sizeof(float))
        fatalmsg("cannot allocate a field of " + std::to_string(n) + " values");
    const std::size_t bytes = sizeof(float) * std::size_t(n > 0 ? n : 1);
    float* field = static_cast<float*>(std::calloc(bytes, 1));
    if (field == nullptr) fatalmsg("cannot allocate a field of " + std::to_string(n) + " values");
    const std::uintptr_t huge = std::uintptr_t(1) << 21;
    if (advice == HUGEPAGES && bytes >= 2 * huge) {
        // Only whole huge pages inside the field are advised.
        const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(field) + huge - 1) & ~(huge - 1);
        const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(field) + bytes) & ~(huge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return field;
}

namespace {

// A hyperslab request names one start and one count per dimension: a variable
// of another rank would make netCDF read past them, or fill only part of the field.
int rankcheck(int ncid, int varid, int rank)
{
    int ndims = 0;
    const int status = nc_inq_varndims(ncid, varid, &ndims);
    if (status != NC_NOERR) return status;
    return ndims == rank ? NC_NOERR : NC_EINVALCOORDS;
}

}  // namespace

int getslab(int ncid, int varid, int rank, const std::size_t* start, const std::size_t* count, float* dest)
{
    const int status = rankcheck(ncid, varid, rank);
    return status != NC_NOERR ? status : nc_get_vara_float(ncid, varid, start, count, dest);
}

int getslab(int ncid, int varid, int rank, const std::size_t* start, const std::size_t* count, int* dest)
{
    const int status = rankcheck(ncid, varid, rank);
    return status != NC_NOERR ? status : nc_get_vara_int(ncid, varid, start, count, dest);
}

namespace {

// A global attribute expected to hold one value: one of any other length is
// treated as missing, so it can never be read past the destination.
template <typename T>
int globalone(int ncid, const char* name, T& value, int (*get)(int, int, const char*, T*))
{
    std::size_t len = 0;
    int status = nc_inq_attlen(ncid, NC_GLOBAL, name, &len);
    if (status == NC_NOERR && len != 1) status = NC_EINVAL;
    T v = 0;
    if (status == NC_NOERR) status = get(ncid, NC_GLOBAL, name, &v);
    if (status == NC_NOERR) value = v;
    return status;
}

}  // namespace

int globalint(int ncid, const char* name, int& value) { return globalone(ncid, name, value, nc_get_att_int); }

int globalfloat(int ncid, const char* name, float& value) { return globalone(ncid, name, value, nc_get_att_float); }

bool fileexists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
