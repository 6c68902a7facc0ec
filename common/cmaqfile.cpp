#include "cmaqfile.h"

#include <netcdf.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

void dimcheck(int ncid, const char* name, int expected, const char* msgid, const char* msglen,
              const char* msgmatch)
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

float maxof(const float* a, std::size_t n)
{
    float m = -FLT_MAX;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] > m) m = a[i];
    return m;
}

void rangeof(const float* a, std::size_t n, float& max, float& min)
{
    float hi = -FLT_MAX, lo = FLT_MAX;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] > hi) hi = a[i];
        if (a[i] < lo) lo = a[i];
    }
    max = hi;
    min = lo;
}

void echorange(const char* label, const float* a, std::size_t n)
{
    float hi, lo;
    rangeof(a, n, hi, lo);
    const std::size_t len = std::strlen(label);
    const char* gap = len > 0 && label[len - 1] == ' ' ? "" : " ";
    std::printf("%s%s%g %g\n", label, gap, hi, lo);
}

float* newfield(long n)
{
    const std::size_t bytes = sizeof(float) * std::size_t(n > 0 ? n : 1);
    float* field = static_cast<float*>(std::calloc(bytes, 1));
    const std::uintptr_t huge = std::uintptr_t(1) << 21;
    if (bytes >= 2 * huge) {
        // Only whole huge pages inside the field are advised.
        const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(field) + huge - 1) & ~(huge - 1);
        const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(field) + bytes) & ~(huge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return field;
}

bool fileexists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
