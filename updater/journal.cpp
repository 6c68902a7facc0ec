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

#include <zlib.h>

#include "cdflayout.h"
#include "cmaqfile.h"
#include "fatal.h"
#include "safefile.h"

namespace {

// The journal: a text header of fixed size that a person can read, then the
// saved values as 32-bit floats in this machine's byte order. The values
// being written are not copied: they are the increment file's NO2, whole and
// on disk before the journal, times the factor to the restart's unit; the
// header holds their checksum.
const std::size_t HEADERBYTES = 1024;
const char MAGIC[] = "CMAQ NO2 UNDO JOURNAL 3";

struct JournalHeader {
    JournalOwner owner;
    char cycle[32] = "";
    long long restartbytes = -1;
    long long recordbytes = -1;  // the record's size before the update; -1: there was none
    No2Region region;
    long long values = -1;
    char byteorder[8] = "";
    uint64_t saved = 0, written = 0;  // checksums of the saved and of the written values
    double resfactor = 0;             // from the increment file's ppmV to the restart's unit
    std::string increment;            // the increment file holding the written values in ppmV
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



bool parseheader(const char* text, JournalHeader& h)
{
    if (std::strncmp(text, MAGIC, std::strlen(MAGIC)) != 0 || text[std::strlen(MAGIC)] != '\n') return false;
    const char* body = std::strchr(text, '\n');
    // The restart's own name is only for a person reading the journal.
    body = body ? std::strchr(body + 1, '\n') : nullptr;
    if (body == nullptr) return false;
    int end = 0;
    if (std::sscanf(body + 1,
                    "device %llu\ninode %llu\ncycle %31s\nrestartbytes %lld\nrecordbytes %lld\n"
                    "region %d %d %d\nvalues %lld\nbyteorder %7s\nsaved %" SCNx64 "\nwritten %" SCNx64
                    "\nresfactor %la\nincrement %n",
                    &h.owner.device, &h.owner.inode, h.cycle, &h.restartbytes, &h.recordbytes, &h.region.nx,
                    &h.region.ny, &h.region.nz, &h.values, h.byteorder, &h.saved, &h.written, &h.resfactor,
                    &end) != 13 ||
        end == 0)
        return false;
    // The increment file's path, the header's last line, may hold blanks.
    const char* path = body + 1 + end;
    const char* eol = std::strchr(path, '\n');
    if (eol == nullptr || eol == path) return false;
    h.increment.assign(path, eol);
    return true;
}

// Header text keeps to one line per field whatever a path or a cycle holds.
std::string oneword(const std::string& text, bool spaces)
{
    std::string s = text.empty() ? "-" : text;
    for (char& c : s)
        if (c == '\n' || c == '\r' || (!spaces && (c == ' ' || c == '\t'))) c = '?';
    return s;
}

[[noreturn]] void refusejournal(const std::string& journal, const std::string& restart, const std::string& why)
{
    fatalmsg("journal " + journal + " does not match restart file " + restart + ": " + why);
}

bool sameowner(const JournalOwner& a, const struct stat& st)
{
    return a.device == static_cast<unsigned long long>(st.st_dev) &&
           a.inode == static_cast<unsigned long long>(st.st_ino);
}

// Looks up the restart's NO2 variable; ends the run when it cannot hold the
// region. netCDF's status.
int regionvar(int ncid, const No2Region& r, const std::string& journal, const std::string& restart, int& varid)
{
    varid = NOVARID;
    int ndims = 0;
    int status = nc_inq_varid(ncid, "NO2", &varid);
    if (status == NC_NOERR) status = nc_inq_varndims(ncid, varid, &ndims);
    if (status == NC_NOERR && ndims != 4) refusejournal(journal, restart, "its NO2 is not of four dimensions");
    int dimids[4];
    if (status == NC_NOERR) status = nc_inq_vardimid(ncid, varid, dimids);
    const std::size_t need[4] = {1, std::size_t(r.nz), std::size_t(r.ny), std::size_t(r.nx)};
    for (int d = 0; d < 4 && status == NC_NOERR; ++d) {
        std::size_t len = 0;
        status = nc_inq_dimlen(ncid, dimids[d], &len);
        if (status == NC_NOERR && len < need[d]) refusejournal(journal, restart, "its NO2 is smaller than the region");
    }
    return status;
}

// Reads the region as the restart file now stores it. Empty text, or what went wrong.
std::string getregion(const std::string& restart, const No2Region& r, float* values, const std::string& journal)
{
    int ncid = -1;
    int status = nc_open(restart.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) return errtext(status);
    int varid = NOVARID;
    status = regionvar(ncid, r, journal, restart, varid);
    const std::size_t start[4] = {0, 0, 0, 0};
    const std::size_t count[4] = {1, std::size_t(r.nz), std::size_t(r.ny), std::size_t(r.nx)};
    if (status == NC_NOERR) status = getslab(ncid, varid, 4, start, count, values);
    nc_close(ncid);
    return status == NC_NOERR ? "" : errtext(status);
}

// The values the interrupted write-back was putting in: the increment file's
// NO2 in the restart's unit, as the write-back formed them. Empty text, or
// why they cannot be had.
std::string getwritten(const JournalHeader& h, float* values, const std::string& journal,
                       const std::string& restart)
{
    int ncid = -1;
    int status = nc_open(h.increment.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) return "the increment file " + h.increment + ": " + errtext(status);
    int varid = NOVARID;
    status = regionvar(ncid, h.region, journal, restart, varid);
    const std::size_t start[4] = {0, 0, 0, 0};
    const std::size_t count[4] = {1, std::size_t(h.region.nz), std::size_t(h.region.ny), std::size_t(h.region.nx)};
    if (status == NC_NOERR) status = getslab(ncid, varid, 4, start, count, values);
    nc_close(ncid);
    if (status != NC_NOERR) return "the increment file " + h.increment + ": " + errtext(status);
    const long n = long(h.values);
    const float factor = float(h.resfactor);
    if (factor != 1.0f)
        for (long i = 0; i < n; ++i) values[i] *= factor;
    if (checksum(values, sizeof(float) * std::size_t(n)) != h.written)
        return "the increment file " + h.increment + " no longer holds the values that were being written";
    return "";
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
    int varid = NOVARID;
    status = regionvar(ncid, r, journal, restart, varid);
    const std::size_t start[4] = {0, 0, 0, 0};
    const std::size_t need[4] = {1, std::size_t(r.nz), std::size_t(r.ny), std::size_t(r.nx)};
    if (status == NC_NOERR) status = nc_put_vara_float(ncid, varid, start, need, values);
    if (status == NC_NOERR) status = nc_sync(ncid);
    const int closed = nc_close(ncid);
    if (status == NC_NOERR) status = closed;
    if (status != NC_NOERR) return errtext(status);
    if (lockfd >= 0 ? fdatasync(lockfd) != 0 : !syncfile(restart)) return std::string("fsync: ") + std::strerror(errno);
    return "";
}

// The first cell from `from` on that holds neither the saved nor (when
// given) the written value, compared bit for bit (a not-a-number cell of the
// background matches itself); -1 when there is none.
long strangecell(const float* now, const float* saved, const float* written, long from, long n)
{
    for (long i = from; i < n; ++i)
        if (std::memcmp(now + i, saved + i, sizeof(float)) != 0 &&
            (written == nullptr || std::memcmp(now + i, written + i, sizeof(float)) != 0))
            return i;
    return -1;
}


// The record as it was before the interrupted update: a line it added, whole
// or cut by a kill, goes; a record it began goes altogether. Empty text, or
// what went wrong.
std::string cutrecord(const std::string& restart, long long before)
{
    const std::string record = recordpath(restart);
    const long long now = sizeof_file(record);
    if (now < 0 || now <= before) return "";
    if (before < 0) {
        if (unlink(record.c_str()) != 0) return "cannot remove record " + record + ": " + std::strerror(errno);
        syncfolder(record);
        return "";
    }
    if (truncate(record.c_str(), off_t(before)) != 0 || !syncfile(record))
        return "cannot cut record " + record + ": " + std::strerror(errno);
    return "";
}

}  // namespace

std::string cellname(const No2Region& r, long c)
{
    const long plane = long(r.nx) * r.ny;
    return "column " + std::to_string(c % r.nx + 1) + " row " + std::to_string(c % plane / r.nx + 1) + " layer " +
           std::to_string(c / plane + 1);
}

unsigned long regioncrc(const float* values, long n)
{
    // In blocks, so the big-endian copy stays small and in cache.
    static uint32_t block[16384];
    uLong crc = crc32(0L, Z_NULL, 0);
    for (long at = 0; at < n; at += 16384) {
        const long k = n - at < 16384 ? n - at : 16384;
        std::memcpy(block, values + at, sizeof(float) * std::size_t(k));
        for (long i = 0; i < k; ++i) block[i] = __builtin_bswap32(block[i]);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block), uInt(sizeof(float) * std::size_t(k)));
    }
    return crc;
}

std::string appendrecord(const std::string& restart, const std::string& line)
{
    const std::string record = recordpath(restart);
    const bool made = sizeof_file(record) < 0;
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return record + ": " + std::strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return record + ": not a regular file";
    }
    const bool written = writeall(fd, line.data(), line.size()) && fsync(fd) == 0;
    const std::string why = written ? "" : record + ": " + std::strerror(errno);
    close(fd);
    if (why.empty() && made && !syncfolder(record)) return record + ": fsync of the folder: " + std::strerror(errno);
    return why;
}

JournalOwner journalowner(int fd, const std::string& cycle)
{
    JournalOwner owner;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        owner.device = static_cast<unsigned long long>(st.st_dev);
        owner.inode = static_cast<unsigned long long>(st.st_ino);
    }
    owner.cycle = cycle;
    return owner;
}

std::string savejournal(const std::string& restart, const JournalOwner& owner, const No2Region& region,
                        const float* saved, const JournalWrite& w)
{
    const long long n = (long long)region.nx * region.ny * region.nz;
    const std::size_t bytes = sizeof(float) * std::size_t(n);
    char header[HEADERBYTES];
    std::memset(header, '\n', sizeof header);
    const int len = std::snprintf(
        header, sizeof header,
        "%s\nrestart %s\ndevice %llu\ninode %llu\ncycle %s\nrestartbytes %lld\nrecordbytes %lld\n"
        "region %d %d %d\nvalues %lld\nbyteorder %s\nsaved %016" PRIx64 "\nwritten %016" PRIx64
        "\nresfactor %a\nincrement %s\n",
        MAGIC, oneword(restart, true).c_str(), owner.device, owner.inode, oneword(owner.cycle, false).c_str(),
        sizeof_file(restart), sizeof_file(recordpath(restart)), region.nx, region.ny, region.nz, n, thisbyteorder(),
        checksum(saved, bytes), checksum(w.values, bytes), double(w.resfactor), oneword(w.increment, true).c_str());
    if (len < 0 || std::size_t(len) >= sizeof header) return "journal header too long";
    header[len] = '\n';

    static SafeFile journal;
    std::string why = safebegin(journalpath(restart), journal);
    if (!why.empty()) return why;
    if (!writeall(journal.lockfd, header, sizeof header) || !writeall(journal.lockfd, saved, bytes)) {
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

long journalbuffer(JournalUse use, long long values)
{
    return long(values) * (use == RECOVER ? 3 : 1);
}

bool restorejournal(const std::string& restart, int lockfd, JournalUse use, float* buffer, long bufferlen,
                    const char* done)
{
    const std::string journal = journalpath(restart);
    struct stat js;
    if (lstat(journal.c_str(), &js) == 0 && !S_ISREG(js.st_mode))
        refusejournal(journal, restart, "the journal is not a regular file");
    const int fd = open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot read journal %s: %s\n", journal.c_str(), std::strerror(errno));
        return false;
    }
    char header[HEADERBYTES + 1];
    header[HEADERBYTES] = '\0';
    JournalHeader h;
    const bool headed = readall(fd, header, HEADERBYTES) && parseheader(header, h);
    const long long values = (long long)h.region.nx * h.region.ny * h.region.nz;
    const std::size_t bytes = sizeof(float) * std::size_t(values > 0 ? values : 0);
    std::string why;
    struct stat named, held;
    if (!headed || std::strcmp(h.byteorder, thisbyteorder()) != 0)
        why = "the journal is damaged or of another kind";
    else if (h.region.nx <= 0 || h.region.ny <= 0 || h.region.nz <= 0 || h.values != values)
        why = "the journal holds no region";
    else if (sizeof_file(journal) != (long long)HEADERBYTES + 4 * values)
        why = "the journal is cut short or too long";
    else if (stat(restart.c_str(), &named) != 0 || !sameowner(h.owner, named) ||
             (lockfd >= 0 && (fstat(lockfd, &held) != 0 || !sameowner(h.owner, held))))
        why = "the journal was made for another file (device " + std::to_string(h.owner.device) + " inode " +
              std::to_string(h.owner.inode) + ")";
    else if (sizeof_file(restart) != h.restartbytes)
        why = "the restart file's size changed";
    else if (journalbuffer(use, values) > bufferlen)
        why = "the journal's region is larger than the restart's";
    if (!why.empty()) {
        close(fd);
        refusejournal(journal, restart, why);
    }
    float* saved = buffer;
    const bool read = readall(fd, saved, bytes);
    close(fd);
    if (!read || checksum(saved, bytes) != h.saved)
        refusejournal(journal, restart, "the journal's values do not match their checksum");

    if (use == RECOVER) {
        float* written = buffer + values;
        float* now = buffer + 2 * values;
        why = getregion(restart, h.region, now, journal);
        if (!why.empty()) {
            std::printf("cannot read restart file %s\n%s\n", restart.c_str(), why.c_str());
            return false;
        }
        // Killed before its first write into the restart, the run left only
        // saved values: the increment file is not needed to tell.
        long cell = strangecell(now, saved, nullptr, 0, long(values));
        if (cell >= 0) {
            why = getwritten(h, written, journal, restart);
            if (!why.empty()) refusejournal(journal, restart, why);
            cell = strangecell(now, saved, written, cell, long(values));
        }
        if (cell >= 0)
            refusejournal(journal, restart,
                          cellname(h.region, cell) + " holds neither the value saved nor the value written");
    }

    why = putregion(restart, lockfd, h.region, saved, journal);
    if (why.empty()) why = cutrecord(restart, h.recordbytes);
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
    if (!S_ISREG(st.st_mode)) refusejournal(journal, restart, "the journal is not a regular file");
    // A journal holds part of its restart's values: one larger than the
    // restart is refused before any memory is taken for it.
    const long long values = (static_cast<long long>(st.st_size) - (long long)HEADERBYTES) / 4;
    if (values > sizeof_file(restart) / 4) refusejournal(journal, restart, "the journal is larger than the restart file");
    const long need = journalbuffer(RECOVER, values > 0 ? values : 0);
    float* buffer = newfield(need);
    if (!restorejournal(restart, lockfd, RECOVER, buffer, need,
                        "restart file restored from the journal of an interrupted run"))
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
