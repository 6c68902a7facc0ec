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

// The journal's fields after the restart's name (undojournal.h), then the
// saved values as 32-bit floats. The values being written are not copied:
// they are the increment file's NO2, whole and on disk before the journal,
// times the factor to the restart's unit; the header holds their checksum.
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

bool parsefields(const char* fields, JournalHeader& h)
{
    if (fields == nullptr) return false;
    int end = 0;
    if (std::sscanf(fields,
                    "device %llu\ninode %llu\ncycle %31s\nrestartbytes %lld\nrecordbytes %lld\n"
                    "region %d %d %d\nvalues %lld\nbyteorder %7s\nsaved %" SCNx64 "\nwritten %" SCNx64
                    "\nresfactor %la\nincrement %n",
                    &h.owner.file.device, &h.owner.file.inode, h.cycle, &h.restartbytes, &h.recordbytes, &h.region.nx,
                    &h.region.ny, &h.region.nz, &h.values, h.byteorder, &h.saved, &h.written, &h.resfactor,
                    &end) != 13 ||
        end == 0)
        return false;
    // The increment file's path, the header's last line, may hold blanks.
    const char* path = fields + end;
    const char* eol = std::strchr(path, '\n');
    if (eol == nullptr || eol == path) return false;
    h.increment.assign(path, eol);
    return true;
}

[[noreturn]] void refusejournal(const std::string& journal, const std::string& restart, const std::string& why)
{
    fatalmsg("journal " + journal + " does not match restart file " + restart + ": " + why);
}

// Looks up the NO2 variable of a file; ends the run when it cannot hold the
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
    const RegionSlab need = regionslab(r);
    for (int d = 0; d < 4 && status == NC_NOERR; ++d) {
        std::size_t len = 0;
        status = nc_inq_dimlen(ncid, dimids[d], &len);
        if (status == NC_NOERR && len < need.count[d])
            refusejournal(journal, restart, "its NO2 is smaller than the region");
    }
    return status;
}

// Reads the region of the NO2 that `path` (the restart, or the increment
// file) now holds. Empty text, or netCDF's error text.
std::string fileregion(const std::string& path, const No2Region& r, float* values, const std::string& journal,
                       const std::string& restart)
{
    int ncid = -1;
    int status = nc_open(path.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) return errtext(status);
    int varid = NOVARID;
    status = regionvar(ncid, r, journal, restart, varid);
    if (status == NC_NOERR) status = readregion(ncid, varid, r, values);
    nc_close(ncid);
    return status == NC_NOERR ? "" : errtext(status);
}

// The values the interrupted write-back was putting in: the increment file's
// NO2 in the restart's unit, as the write-back formed them. Empty text, or
// why they cannot be had.
std::string getwritten(const JournalHeader& h, float* values, const std::string& journal, const std::string& restart)
{
    const std::string why = fileregion(h.increment, h.region, values, journal, restart);
    if (!why.empty()) return "the increment file " + h.increment + ": " + why;
    const long n = long(h.values);
    const float factor = float(h.resfactor);
    if (factor != 1.0f)
        for (long i = 0; i < n; ++i) values[i] *= factor;
    if (undochecksum(values, sizeof(float) * std::size_t(n)) != h.written)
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
    if (status == NC_NOERR) status = writeregion(ncid, varid, r, values);
    if (status == NC_NOERR) status = nc_sync(ncid);
    const int closed = nc_close(ncid);
    if (status == NC_NOERR) status = closed;
    if (status != NC_NOERR) return errtext(status);
    if (lockfd >= 0 ? fdatasync(lockfd) != 0 : !syncfile(restart)) return std::string("fsync: ") + std::strerror(errno);
    return "";
}

}  // namespace

JournalOwner journalowner(int fd, const std::string& cycle)
{
    JournalOwner owner;
    owner.file = fileidentity(fd);
    owner.cycle = cycle;
    return owner;
}

std::string savejournal(const std::string& restart, const JournalOwner& owner, const No2Region& region,
                        const float* saved, const JournalWrite& w)
{
    const long long n = (long long)region.nx * region.ny * region.nz;
    const std::size_t bytes = sizeof(float) * std::size_t(n);
    const std::string header = undoheader(MAGIC, restart,
                                          "device %llu\ninode %llu\ncycle %s\nrestartbytes %lld\nrecordbytes %lld\n"
                                          "region %d %d %d\nvalues %lld\nbyteorder %s\nsaved %016" PRIx64
                                          "\nwritten %016" PRIx64 "\nresfactor %a\nincrement %s\n",
                                          owner.file.device, owner.file.inode, headerword(owner.cycle, false).c_str(),
                                          filebytes(restart), recordbytes(restart), region.nx, region.ny, region.nz, n,
                                          thisbyteorder(), undochecksum(saved, bytes), undochecksum(w.values, bytes),
                                          double(w.resfactor), headerword(w.increment, true).c_str());
    if (header.empty()) return "journal header too long";
    const UndoPiece piece = {saved, bytes};
    return saveundo(journalpath(restart), header, &piece, 1);
}

long journalbuffer(JournalUse use, long long values) { return long(values) * (use == RECOVER ? 3 : 1); }

bool restorejournal(const std::string& restart, int lockfd, JournalUse use, float* buffer, long bufferlen,
                    const char* done)
{
    const std::string journal = journalpath(restart);
    struct stat js;
    if (lstat(journal.c_str(), &js) == 0 && !S_ISREG(js.st_mode))
        refusejournal(journal, restart, "the journal is not a regular file");
    const int fd = openundo(journal);
    if (fd < 0) {
        std::printf("cannot read journal %s: %s\n", journal.c_str(), std::strerror(errno));
        return false;
    }
    char header[UNDOHEADERBYTES + 1];
    JournalHeader h;
    const bool headed = parsefields(readundoheader(fd, MAGIC, header), h);
    const long long values = (long long)h.region.nx * h.region.ny * h.region.nz;
    const std::size_t bytes = sizeof(float) * std::size_t(values > 0 ? values : 0);
    std::string why;
    struct stat named, held;
    if (!headed || std::strcmp(h.byteorder, thisbyteorder()) != 0)
        why = "the journal is damaged or of another kind";
    else if (h.region.nx <= 0 || h.region.ny <= 0 || h.region.nz <= 0 || h.values != values)
        why = "the journal holds no region";
    else if (filebytes(journal) != (long long)UNDOHEADERBYTES + 4 * values)
        why = "the journal is cut short or too long";
    else if (stat(restart.c_str(), &named) != 0 || !samefile(h.owner.file, named) ||
             (lockfd >= 0 && (fstat(lockfd, &held) != 0 || !samefile(h.owner.file, held))))
        why = "the journal was made for another file (device " + std::to_string(h.owner.file.device) + " inode " +
              std::to_string(h.owner.file.inode) + ")";
    else if (filebytes(restart) != h.restartbytes)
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
    if (!read || undochecksum(saved, bytes) != h.saved)
        refusejournal(journal, restart, "the journal's values do not match their checksum");

    if (use == RECOVER) {
        float* written = buffer + values;
        float* now = buffer + 2 * values;
        why = fileregion(restart, h.region, now, journal, restart);
        if (!why.empty()) {
            std::printf("cannot read restart file %s\n%s\n", restart.c_str(), why.c_str());
            return false;
        }
        // Killed before its first write into the restart, the run left only
        // saved values: the increment file is not needed to tell.
        long cell = neitherheld(now, saved, nullptr, sizeof(float), 0, long(values));
        if (cell >= 0) {
            why = getwritten(h, written, journal, restart);
            if (!why.empty()) refusejournal(journal, restart, why);
            cell = neitherheld(now, saved, written, sizeof(float), cell, long(values));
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
    if (!dropjournal(restart)) std::printf("cannot remove journal %s: %s\n", journal.c_str(), std::strerror(errno));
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
    const long long values = (static_cast<long long>(st.st_size) - (long long)UNDOHEADERBYTES) / 4;
    if (values > filebytes(restart) / 4) refusejournal(journal, restart, "the journal is larger than the restart file");
    const long need = journalbuffer(RECOVER, values > 0 ? values : 0);
    float* buffer = newfield(need, PLAINPAGES);
    if (!restorejournal(restart, lockfd, RECOVER, buffer, need,
                        "restart file restored from the journal of an interrupted run"))
        fatalmsg("restart file could not be put back; the journal stays for the next run " + journal);
}

bool dropjournal(const std::string& restart)
{
    const std::string journal = journalpath(restart);
    if (unlink(journal.c_str()) != 0) return false;
    // A removal that never reached the disk brings the journal back after a
    // power loss, beside a restart that the forecast may since have moved on
    // in place: the next update would then refuse it, or, where the region
    // still holds the written values, take back an analysis already forecast.
    // So the folder is synced before the run ends; a failed sync alone does
    // not fail an update whose values and record are on disk.
    syncfolder(journal);
    return true;
}
