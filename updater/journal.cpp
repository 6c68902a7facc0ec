#include "journal.h"

#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cdflayout.h"
#include "cmaqfile.h"
#include "fatal.h"
#include "safefile.h"

namespace {

// The journal: a text header of fixed size that a person can read, then the
// saved values as 32-bit floats in this machine's byte order.
const std::size_t HEADERBYTES = 1024;
const char MAGIC[] = "CMAQ NO2 UNDO JOURNAL 1";

struct JournalHeader {
    long long restartbytes = -1;
    No2Region region;
    long long values = -1;
    char byteorder[8] = "";
    uint64_t checksum = 0;
};

const char* thisbyteorder()
{
    const uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1 ? "little" : "big";
}

// Checksum of the saved values: FNV-1a over 8-byte words in four independent
// lanes, then mixed. Byte by byte it would cost as much as the journal's fsync.
uint64_t checksum(const void* data, std::size_t n)
{
    const uint64_t prime = 1099511628211ull;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h[4] = {1469598103934665603ull, 1469598103934665603ull ^ 1, 1469598103934665603ull ^ 2,
                     1469598103934665603ull ^ 3};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * lane, sizeof w);
            h[lane] = (h[lane] ^ w) * prime;
        }
    for (; i < n; ++i) h[0] = (h[0] ^ p[i]) * prime;
    uint64_t r = n;
    for (int lane = 0; lane < 4; ++lane) {
        r = (r ^ h[lane]) * prime;
        r ^= r >> 29;
    }
    return r;
}

long long sizeof_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool writeall(int fd, const void* data, std::size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

bool readall(int fd, void* data, std::size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool parseheader(const char* text, JournalHeader& h)
{
    if (std::strncmp(text, MAGIC, std::strlen(MAGIC)) != 0 || text[std::strlen(MAGIC)] != '\n') return false;
    const char* body = std::strchr(text, '\n');
    // The restart's own name is only for a person reading the journal.
    body = body ? std::strchr(body + 1, '\n') : nullptr;
    if (body == nullptr) return false;
    return std::sscanf(body + 1,
                       "restartbytes %lld\nregion %d %d %d\nvalues %lld\nbyteorder %7s\nchecksum %" SCNx64,
                       &h.restartbytes, &h.region.nx, &h.region.ny, &h.region.nz, &h.values, h.byteorder,
                       &h.checksum) == 7;
}

[[noreturn]] void mismatch(const std::string& journal, const std::string& restart)
{
    fatalmsg("journal " + journal + " does not match restart file " + restart);
}

// Writes the region's values into the restart file and puts it on disk.
// Empty text, or what went wrong.
std::string putregion(const std::string& restart, int lockfd, const No2Region& r, const float* values,
                      const std::string& journal)
{
    std::size_t hint = NCBUFFERHINT;
    int ncid = -1;
    int status = nc__open(restart.c_str(), NC_WRITE, &hint, &ncid);
    if (status != NC_NOERR) return errtext(status);
    int varid = NOVARID, ndims = 0;
    status = nc_inq_varid(ncid, "NO2", &varid);
    if (status == NC_NOERR) status = nc_inq_varndims(ncid, varid, &ndims);
    if (status == NC_NOERR && ndims != 4) mismatch(journal, restart);
    int dimids[4];
    if (status == NC_NOERR) status = nc_inq_vardimid(ncid, varid, dimids);
    const std::size_t need[4] = {1, std::size_t(r.nz), std::size_t(r.ny), std::size_t(r.nx)};
    for (int d = 0; d < 4 && status == NC_NOERR; ++d) {
        std::size_t len = 0;
        status = nc_inq_dimlen(ncid, dimids[d], &len);
        if (status == NC_NOERR && len < need[d]) mismatch(journal, restart);
    }
    const std::size_t start[4] = {0, 0, 0, 0};
    if (status == NC_NOERR) status = nc_put_vara_float(ncid, varid, start, need, values);
    if (status == NC_NOERR) status = nc_sync(ncid);
    const int closed = nc_close(ncid);
    if (status == NC_NOERR) status = closed;
    if (status != NC_NOERR) return errtext(status);
    if (lockfd >= 0 ? fsync(lockfd) != 0 : !syncfile(restart)) return std::string("fsync: ") + std::strerror(errno);
    return "";
}

}  // namespace

int lockrestart(const std::string& restart)
{
    // Without write access nothing can be changed: the restart's own open reports it.
    const int fd = open(restart.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (lockfile(fd, false)) return fd;
    if (errno == EAGAIN || errno == EACCES) {
        std::printf("waiting for another update of %s\n", restart.c_str());
        std::fflush(stdout);
        if (lockfile(fd, true)) return fd;
    }
    fatalmsg("cannot lock restart file " + restart + ": " + std::strerror(errno));
}

std::string journalpath(const std::string& restart)
{
    return restart + ".no2undo";
}

std::string savejournal(const std::string& restart, const No2Region& region, const float* stored)
{
    const long long n = (long long)region.nx * region.ny * region.nz;
    const std::size_t bytes = sizeof(float) * std::size_t(n);
    char header[HEADERBYTES];
    std::memset(header, '\n', sizeof header);
    const int len = std::snprintf(header, sizeof header,
                                  "%s\nrestart %s\nrestartbytes %lld\nregion %d %d %d\nvalues %lld\n"
                                  "byteorder %s\nchecksum %016" PRIx64 "\n",
                                  MAGIC, restart.c_str(), sizeof_file(restart), region.nx, region.ny,
                                  region.nz, n, thisbyteorder(), checksum(stored, bytes));
    if (len < 0 || std::size_t(len) >= sizeof header) return "journal header too long";
    header[len] = '\n';

    static SafeFile journal;
    std::string why = safebegin(journalpath(restart), journal);
    if (!why.empty()) return why;
    if (!writeall(journal.lockfd, header, sizeof header) || !writeall(journal.lockfd, stored, bytes)) {
        why = std::string("write: ") + std::strerror(errno);
        safediscard(journal);
        return why;
    }
    why = safecommit(journal);
    // A journal whose folder entry may not be on disk cannot be relied on;
    // one left in place would undo the unchanged restart at the next run.
    if (!why.empty()) unlink(journalpath(restart).c_str());
    return why;
}

bool restorejournal(const std::string& restart, int lockfd, float* buffer, long bufferlen, const char* done)
{
    const std::string journal = journalpath(restart);
    const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot read journal %s: %s\n", journal.c_str(), std::strerror(errno));
        return false;
    }
    char header[HEADERBYTES + 1];
    header[HEADERBYTES] = '\0';
    JournalHeader h;
    const bool headed = readall(fd, header, HEADERBYTES) && parseheader(header, h);
    const long long values = (long long)h.region.nx * h.region.ny * h.region.nz;
    // Only a journal written for this very restart file and whole is applied.
    if (!headed || h.region.nx < 0 || h.region.ny < 0 || h.region.nz < 0 || h.values != values ||
        values > bufferlen || std::strcmp(h.byteorder, thisbyteorder()) != 0 ||
        sizeof_file(journal) != (long long)HEADERBYTES + 4 * values || sizeof_file(restart) != h.restartbytes) {
        close(fd);
        mismatch(journal, restart);
    }
    const bool read = readall(fd, buffer, sizeof(float) * std::size_t(values));
    close(fd);
    if (!read || checksum(buffer, sizeof(float) * std::size_t(values)) != h.checksum) mismatch(journal, restart);

    const std::string why = putregion(restart, lockfd, h.region, buffer, journal);
    if (!why.empty()) {
        std::printf("%s\n", why.c_str());
        return false;
    }
    std::printf("%s %s\n", done, journal.c_str());
    // The restart holds the saved values again: a journal that stays only
    // puts them back once more at the next run.
    if (!dropjournal(restart))
        std::printf("cannot remove journal %s: %s\n", journal.c_str(), std::strerror(errno));
    std::fflush(stdout);
    return true;
}

void recoverjournal(const std::string& restart, int lockfd)
{
    const std::string journal = journalpath(restart);
    struct stat st;
    if (lstat(journal.c_str(), &st) != 0) return;
    // A journal holds part of its restart's values: one larger than the
    // restart is refused before any memory is taken for it.
    const long long values = (static_cast<long long>(st.st_size) - (long long)HEADERBYTES) / 4;
    if (values > sizeof_file(restart) / 4) mismatch(journal, restart);
    float* buffer = newfield(values > 0 ? values : 0);
    if (!restorejournal(restart, lockfd, buffer, values, "restart file restored from the journal of an interrupted run"))
        fatalmsg("restart file could not be put back; the journal stays for the next run " + journal);
}

bool dropjournal(const std::string& restart)
{
    if (unlink(journalpath(restart).c_str()) != 0) return false;
    // Should the removal not reach the disk, a crash brings the journal back
    // and the next run puts back and redoes an update that was whole: the
    // same end. So the folder's sync is not waited on for success.
    syncfolder(restart);
    return true;
}
