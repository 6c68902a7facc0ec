/*
 * Checksums a region's floats, formats a line of the record, and appends it to or cuts it from the
 * file beside the restart. The size recordbytes gives before an append is what cutrecord needs to
 * take that append back. Append and cut return failures as text, empty on success.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "restartfiles.h"
#include "safefile.h"

unsigned long regioncrc(const float* values, long n)
{
    // In blocks, so the big-endian copy stays small and in cache.
    static uint32_t block[16384];
    uLong crc = crc32(0L, Z_NULL, 0);
    for (long at = 0; at < n; at += 16384) {
        const long k = n - at < 16384 ? n - at : 16384;
        std::memcpy(block, values + at, sizeof(float) * std::size_t(k));
        // On a little-endian host the swap gives big-endian bytes; it works on the copy, so the
        // caller's values stay as they are.
        for (long i = 0; i < k; ++i) block[i] = __builtin_bswap32(block[i]);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block), uInt(sizeof(float) * std::size_t(k)));
    }
    return crc;
}

std::string recordline(const RecordEntry& e)
{
    char stamp[32] = "";
    std::tm utc;
    gmtime_r(&e.utc, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const No2Region& r = e.region;
    // Room for the numbers and the stamp beside the two texts: one formatting pass.
    std::vector<char> line(e.cycle.size() + e.increment.size() + 128);
    const int len = std::snprintf(line.data(), line.size(), RECORDLINEFORMAT, e.cycle.c_str(), stamp, r.nx, r.ny, r.nz,
                                  e.analysiscrc, e.restartcrc, e.increment.c_str());
    // snprintf returns the length it needed, so a line that did not fit comes back empty, not cut
    // short.
    if (len < 0 || std::size_t(len) >= line.size()) return "";
    return std::string(line.data(), std::size_t(len));
}

std::string appendrecord(const std::string& restart, const std::string& line)
{
    const std::string record = recordpath(restart);
    // Asked before the open, since O_CREAT would make the file; a new name also needs its folder
    // synced.
    const bool made = filebytes(record) < 0;
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return record + ": " + std::strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return record + ": not a regular file";
    }
    const bool written = writeall(fd, line.data(), line.size()) && fsync(fd) == 0;
    // The text is taken before close, which could change errno.
    const std::string why = written ? "" : record + ": " + std::strerror(errno);
    close(fd);
    if (why.empty() && made && !syncfolder(record)) return record + ": fsync of the folder: " + std::strerror(errno);
    return why;
}

long long recordbytes(const std::string& restart) { return filebytes(recordpath(restart)); }

std::string cutrecord(const std::string& restart, long long before)
{
    const std::string record = recordpath(restart);
    const long long now = filebytes(record);
    // Without this, truncate would lengthen a shorter record with zero bytes. With before 100, a
    // size of 180 is cut and 100 is left alone.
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
