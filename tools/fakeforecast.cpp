// fakeforecast: a stand-in for a CMAQ forecast in sample cycles and tests. It
// is not a model run: it moves the restart file's valid time on by HOURS and
// relaxes NO2 a little toward each layer's regional mean, so that the next
// cycle's background differs from this cycle's analysis.
//
// The restart is changed in place, as the restart updater changes it: under
// the restart's exclusive lock, and only after the values it overwrites (NO2
// of every record as stored, TFLAG, SDATE, STIME) are on disk in the undo file
// "<restart>.forecastundo". A run that finds an undo file puts those values
// back first and then forecasts, so a re-run after a kill ends as an
// uninterrupted run. With --recover it only puts those values back: the
// restart is then as it was before the forecast that was cut short.

#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "cdflayout.h"
#include "fatal.h"
#include "restartlock.h"
#include "safefile.h"
#include "undojournal.h"

namespace {

// The share of the way toward its layer's mean that each NO2 value moves.
const double RELAX = 0.1;
const long MAXHOURS = 1000000;

// TFLAG is (TSTEP, VAR, DATE-TIME); NO2 is (TSTEP, LAY, ROW, COL).
struct Shape {
    size_t nrec = 0, nvar = 0, nlay = 0, nrow = 0, ncol = 0;
    size_t tflagvalues() const { return nrec * nvar * 2; }
    size_t no2values() const { return nrec * nlay * nrow * ncol; }
};

// What a forecast overwrites.
struct State {
    std::vector<int> tflag;
    std::vector<float> no2;
    int sdate = 0, stime = 0;
};

// The restart file this run holds, and who it is on disk.
struct Restart {
    std::string path, undo;
    int lockfd = -1;
    FileIdentity file;
    long long bytes = 0;
    Shape shape;
};

[[noreturn]] void fail(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(1);
}

std::string nctext(const std::string& what, int status) { return what + ": " + nc_strerror(status); }

// ---------------------------------------------------------------- valid time

bool leapyear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysinyear(int y) { return leapyear(y) ? 366 : 365; }

bool validtime(int date, int time)
{
    const int y = date / 1000, ddd = date % 1000;
    return date >= 0 && y <= 9999 && ddd >= 1 && ddd <= daysinyear(y) && time >= 0 && time / 10000 < 24 &&
           time / 100 % 100 < 60 && time % 100 < 60;
}

// Moves YYYYDDD, HHMMSS on by whole hours, across days and years.
void addhours(int& date, int& time, long hours)
{
    const long total = time / 10000 + hours;
    int y = date / 1000;
    long ddd = date % 1000 + total / 24;
    while (ddd > daysinyear(y)) ddd -= daysinyear(y++);
    date = y * 1000 + int(ddd);
    time = int(total % 24) * 10000 + time % 10000;
}

// YYYYMMDDHH of a valid time, for the report.
std::string calendartime(int date, int time)
{
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = date / 1000;
    int ddd = date % 1000, m = 0;
    while (m < 11 && ddd > DAYS[m] + (m == 1 && leapyear(y) ? 1 : 0))
        ddd -= DAYS[m] + (m == 1 && leapyear(y) ? 1 : 0), ++m;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d", y, m + 1, ddd, time / 10000);
    return buf;
}

// ---------------------------------------------------------------- the forecast

// Refuses what a forecast cannot start from: a TFLAG entry that is no date and
// time, a NO2 value that is not a number (a layer's mean would spread it).
void checkstart(const Restart& r, const State& s)
{
    for (size_t i = 0; i < s.tflag.size(); i += 2)
        if (!validtime(s.tflag[i], s.tflag[i + 1]))
            fail("TFLAG of restart file " + r.path + " at record " + std::to_string(i / 2 / r.shape.nvar + 1) +
                 " variable " + std::to_string(i / 2 % r.shape.nvar + 1) + " holds " + std::to_string(s.tflag[i]) +
                 " " + std::to_string(s.tflag[i + 1]) + ", no date and time: nothing written");
    if (!validtime(s.sdate, s.stime))
        fail("SDATE/STIME of restart file " + r.path + " hold " + std::to_string(s.sdate) + " " +
             std::to_string(s.stime) + ", no date and time: nothing written");
    size_t bad = 0;
    for (float v : s.no2) bad += std::isfinite(v) ? 0 : 1;
    if (bad)
        fail("restart file " + r.path + " holds " + std::to_string(bad) +
             " NO2 values that are not a finite number: nothing written");
}

// The forecast of a state: valid time moved on, NO2 relaxed layer by layer.
State forecast(const Shape& shape, const State& start, long hours)
{
    State s = start;
    for (size_t i = 0; i < s.tflag.size(); i += 2) addhours(s.tflag[i], s.tflag[i + 1], hours);
    addhours(s.sdate, s.stime, hours);
    const size_t plane = shape.nrow * shape.ncol;
    for (size_t layer = 0; layer < shape.nrec * shape.nlay; ++layer) {
        float* v = s.no2.data() + layer * plane;
        double sum = 0.0;
        for (size_t i = 0; i < plane; ++i) sum += v[i];
        const double mean = plane ? sum / double(plane) : 0.0;
        for (size_t i = 0; i < plane; ++i) v[i] = float(double(v[i]) + RELAX * (mean - double(v[i])));
    }
    return s;
}

// ---------------------------------------------------------------- the restart file

// The length of each dimension of a variable, slowest first.
std::string dimlens(int ncid, int varid, int rank, size_t* len)
{
    int ndims = 0, dimids[NC_MAX_VAR_DIMS];
    int st = nc_inq_varndims(ncid, varid, &ndims);
    if (st != NC_NOERR) return nctext("cannot inquire a variable", st);
    if (ndims != rank) return "a variable is not of " + std::to_string(rank) + " dimensions";
    st = nc_inq_vardimid(ncid, varid, dimids);
    if (st != NC_NOERR) return nctext("cannot inquire a variable", st);
    for (int d = 0; d < rank; ++d) {
        st = nc_inq_dimlen(ncid, dimids[d], &len[d]);
        if (st != NC_NOERR) return nctext("cannot inquire a dimension", st);
    }
    return "";
}

// A variable of the given type, looked up by name.
std::string typedvar(int ncid, const char* name, nc_type want, int& varid)
{
    int st = nc_inq_varid(ncid, name, &varid);
    if (st != NC_NOERR) return nctext(std::string("no ") + name, st);
    nc_type type = NC_NAT;
    st = nc_inq_vartype(ncid, varid, &type);
    if (st != NC_NOERR) return nctext(std::string("cannot inquire ") + name, st);
    if (type != want) return std::string(name) + " is not of type " + (want == NC_INT ? "int" : "float");
    return "";
}

// A global attribute of one int: rewriting it in place keeps the header's size.
std::string intattribute(int ncid, const char* name, int& value)
{
    nc_type type = NC_NAT;
    size_t len = 0;
    int st = nc_inq_att(ncid, NC_GLOBAL, name, &type, &len);
    if (st != NC_NOERR) return nctext(std::string("no global attribute ") + name, st);
    if (type != NC_INT || len != 1) return std::string("global attribute ") + name + " is not one int";
    st = nc_get_att_int(ncid, NC_GLOBAL, name, &value);
    return st == NC_NOERR ? "" : nctext(std::string("cannot read ") + name, st);
}

// The shape of TFLAG and NO2 in an open restart, checked to agree.
std::string readshape(int ncid, Shape& shape)
{
    int tflag = -1, no2 = -1;
    size_t tlen[3], nlen[4];
    std::string why = typedvar(ncid, "TFLAG", NC_INT, tflag);
    if (why.empty()) why = dimlens(ncid, tflag, 3, tlen);
    if (why.empty()) why = typedvar(ncid, "NO2", NC_FLOAT, no2);
    if (why.empty()) why = dimlens(ncid, no2, 4, nlen);
    if (!why.empty()) return why;
    if (tlen[2] != 2) return "TFLAG does not hold a date and a time";
    if (tlen[0] != nlen[0]) return "TFLAG and NO2 have different numbers of records";
    if (tlen[0] == 0 || tlen[1] == 0) return "the restart file holds no record";
    shape = {tlen[0], tlen[1], nlen[1], nlen[2], nlen[3]};
    return "";
}

// Reads what a forecast overwrites, as stored. Empty text, or what went wrong.
std::string readstate(const std::string& path, Shape& shape, State& s)
{
    int ncid = -1;
    size_t hint = NCBUFFERHINT;
    int st = nc__open(path.c_str(), NC_NOWRITE, &hint, &ncid);
    if (st != NC_NOERR) return nctext("cannot open", st);
    int tflag = -1, no2 = -1;
    std::string why = readshape(ncid, shape);
    if (why.empty()) why = typedvar(ncid, "TFLAG", NC_INT, tflag);
    if (why.empty()) why = typedvar(ncid, "NO2", NC_FLOAT, no2);
    if (why.empty()) why = intattribute(ncid, "SDATE", s.sdate);
    if (why.empty()) why = intattribute(ncid, "STIME", s.stime);
    if (why.empty()) {
        s.tflag.assign(shape.tflagvalues(), 0);
        s.no2.assign(shape.no2values(), 0.0f);
        st = nc_get_var_int(ncid, tflag, s.tflag.data());
        if (st != NC_NOERR) why = nctext("cannot read TFLAG", st);
    }
    if (why.empty()) {
        st = nc_get_var_float(ncid, no2, s.no2.data());
        if (st != NC_NOERR) why = nctext("cannot read NO2", st);
    }
    st = nc_close(ncid);
    if (why.empty() && st != NC_NOERR) why = nctext("cannot close", st);
    return why;
}

// Writes a state into the restart in place and puts it on disk. Empty text, or
// what went wrong.
std::string putstate(const Restart& r, const State& s)
{
    int ncid = -1;
    size_t hint = NCBUFFERHINT;
    int st = nc__open(r.path.c_str(), NC_WRITE, &hint, &ncid);
    if (st != NC_NOERR) return nctext("cannot open for writing", st);
    int tflag = -1, no2 = -1;
    std::string why = typedvar(ncid, "TFLAG", NC_INT, tflag);
    if (why.empty()) why = typedvar(ncid, "NO2", NC_FLOAT, no2);
    if (why.empty() && (st = nc_put_var_int(ncid, tflag, s.tflag.data())) != NC_NOERR)
        why = nctext("cannot write TFLAG", st);
    if (why.empty() && (st = nc_put_var_float(ncid, no2, s.no2.data())) != NC_NOERR)
        why = nctext("cannot write NO2", st);
    // An existing attribute of the same size is rewritten without leaving data mode.
    if (why.empty() && (st = nc_put_att_int(ncid, NC_GLOBAL, "SDATE", NC_INT, 1, &s.sdate)) != NC_NOERR)
        why = nctext("cannot write SDATE", st);
    if (why.empty() && (st = nc_put_att_int(ncid, NC_GLOBAL, "STIME", NC_INT, 1, &s.stime)) != NC_NOERR)
        why = nctext("cannot write STIME", st);
    // netCDF drops a failure of its last buffer on close: the sync reports it.
    if (why.empty() && (st = nc_sync(ncid)) != NC_NOERR) why = nctext("cannot sync", st);
    st = nc_close(ncid);
    if (why.empty() && st != NC_NOERR) why = nctext("cannot close", st);
    if (why.empty() && fsync(r.lockfd) != 0) why = std::string("fsync: ") + std::strerror(errno);
    return why;
}

// Reads the restart back and compares it with what was written, bit for bit.
std::string readback(const Restart& r, const State& want)
{
    Shape shape;
    State got;
    std::string why = readstate(r.path, shape, got);
    if (!why.empty()) return "read-back: " + why;
    if (filebytes(r.path) != r.bytes) return "read-back: the restart file's size changed";
    if (got.sdate != want.sdate || got.stime != want.stime || got.tflag != want.tflag ||
        got.no2.size() != want.no2.size() ||
        std::memcmp(got.no2.data(), want.no2.data(), want.no2.size() * sizeof(float)) != 0)
        return "read-back: the restart file does not hold what was written";
    return "";
}

// ---------------------------------------------------------------- the undo file

// An undo journal (undojournal.h) of TFLAG and NO2 as stored; SDATE and
// STIME are fields of its header.
const char MAGIC[] = "CMAQ RESTART FORECAST UNDO 2";

uint64_t checksum(const State& s)
{
    uint64_t h = undochecksum(s.tflag.data(), s.tflag.size() * sizeof(int));
    h = undochecksum(s.no2.data(), s.no2.size() * sizeof(float), h);
    h = undochecksum(&s.sdate, sizeof s.sdate, h);
    return undochecksum(&s.stime, sizeof s.stime, h);
}

// Puts the values about to be overwritten on disk beside the restart, whole
// or not at all. Empty text, or what went wrong (no undo file is then left).
std::string savestart(const Restart& r, const State& s)
{
    const std::string header =
        undoheader(MAGIC, r.path,
                   "device %llu\ninode %llu\nrestartbytes %lld\nshape %zu %zu %zu %zu %zu\nsdate %d\n"
                   "stime %d\nbyteorder %s\nchecksum %016" PRIx64 "\n",
                   r.file.device, r.file.inode, r.bytes, r.shape.nrec, r.shape.nvar, r.shape.nlay, r.shape.nrow,
                   r.shape.ncol, s.sdate, s.stime, thisbyteorder(), checksum(s));
    if (header.empty()) return "undo file header too long";
    const UndoPiece pieces[2] = {{s.tflag.data(), s.tflag.size() * sizeof(int)},
                                 {s.no2.data(), s.no2.size() * sizeof(float)}};
    return saveundo(r.undo, header, pieces, 2);
}

[[noreturn]] void refuseundo(const Restart& r, const std::string& why)
{
    fail("undo file " + r.undo + " does not match restart file " + r.path + ": " + why + "; both left as they are");
}

// The values an interrupted run saved, checked to belong to this very restart.
State loadundo(const Restart& r)
{
    struct stat st;
    if (lstat(r.undo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuseundo(r, "the undo file is not a regular file");
    const int fd = openundo(r.undo);
    if (fd < 0) fail("cannot read undo file " + r.undo + ": " + std::strerror(errno));
    char text[UNDOHEADERBYTES + 1];
    FileIdentity file;
    long long bytes = -1;
    Shape shape;
    State s;
    char order[8] = "";
    uint64_t sum = 0;
    const char* fields = readundoheader(fd, MAGIC, text);
    const bool headed =
        fields != nullptr && std::sscanf(fields,
                                         "device %llu\ninode %llu\nrestartbytes %lld\nshape %zu %zu %zu %zu %zu\n"
                                         "sdate %d\nstime %d\nbyteorder %7s\nchecksum %" SCNx64,
                                         &file.device, &file.inode, &bytes, &shape.nrec, &shape.nvar, &shape.nlay,
                                         &shape.nrow, &shape.ncol, &s.sdate, &s.stime, order, &sum) == 12;
    std::string why;
    if (!headed || std::strcmp(order, thisbyteorder()) != 0)
        why = "the undo file is damaged or of another kind";
    else if (file.device != r.file.device || file.inode != r.file.inode)
        why = "the undo file was made for another file (device " + std::to_string(file.device) + " inode " +
              std::to_string(file.inode) + ")";
    else if (bytes != r.bytes)
        why = "the restart file's size changed";
    else if (shape.nrec != r.shape.nrec || shape.nvar != r.shape.nvar || shape.nlay != r.shape.nlay ||
             shape.nrow != r.shape.nrow || shape.ncol != r.shape.ncol)
        why = "the undo file holds another grid";
    else if ((long long)st.st_size !=
             (long long)(UNDOHEADERBYTES + shape.tflagvalues() * sizeof(int) + shape.no2values() * sizeof(float)))
        why = "the undo file is cut short or too long";
    if (why.empty()) {
        s.tflag.assign(shape.tflagvalues(), 0);
        s.no2.assign(shape.no2values(), 0.0f);
        if (!readall(fd, s.tflag.data(), s.tflag.size() * sizeof(int)) ||
            !readall(fd, s.no2.data(), s.no2.size() * sizeof(float)) || checksum(s) != sum)
            why = "the undo file's values do not match their checksum";
    }
    close(fd);
    if (!why.empty()) refuseundo(r, why);
    return s;
}

// An interrupted run left every value either as it was or as it wrote it;
// anything else means the restart was changed since (an update, another
// tool), and putting the saved values back would undo that.
void checkinterrupted(const Restart& r, const State& now, const State& saved, const State& written)
{
    std::string where;
    if ((now.sdate != saved.sdate || now.stime != saved.stime) &&
        (now.sdate != written.sdate || now.stime != written.stime))
        where = "SDATE/STIME";
    // TFLAG's entries are pairs: a date and a time.
    const long entry = where.empty() ? neitherheld(now.tflag.data(), saved.tflag.data(), written.tflag.data(),
                                                   2 * sizeof(int), 0, long(now.tflag.size() / 2))
                                     : -1;
    if (entry >= 0) where = "TFLAG of record " + std::to_string(size_t(entry) / r.shape.nvar + 1);
    const long value = where.empty() ? neitherheld(now.no2.data(), saved.no2.data(), written.no2.data(), sizeof(float),
                                                   0, long(now.no2.size()))
                                     : -1;
    if (value >= 0) where = "NO2 value " + std::to_string(value + 1);
    if (!where.empty()) refuseundo(r, where + " holds neither the value saved nor the value a forecast writes");
}

// The forecast is on disk: the undo file goes. Its removal is the run's last
// change and its folder is not synced for it: should a crash bring it back,
// the next run puts the restart back and forecasts again from the same start.
bool dropundo(const Restart& r) { return unlink(r.undo.c_str()) == 0; }

// ---------------------------------------------------------------- the run

struct Request {
    long hours = 0;
    std::string restart;
};

Request readrequest(int argc, char** argv)
{
    if (argc < 2 || argc > 3) fail("usage: fakeforecast HOURS [RESTART] (RESTART defaults to $CMAQRESTART)");
    Request q;
    const std::string text = argv[1];
    char* end = nullptr;
    errno = 0;
    q.hours = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || q.hours < 1 ||
        q.hours > MAXHOURS)
        fail("HOURS must be a whole number of hours from 1 to " + std::to_string(MAXHOURS) + ", not '" + text + "'");
    const char* env = std::getenv("CMAQRESTART");
    q.restart = argc == 3 ? argv[2] : env ? env : "";
    if (q.restart.empty()) fail("no restart file: give RESTART or set CMAQRESTART");
    return q;
}

// Opens and locks the restart and refuses one that must not be changed here.
Restart holdrestart(const std::string& path)
{
    Restart r;
    r.path = path;
    r.undo = path + ".forecastundo";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fail("cannot find restart file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("not a regular file " + path);
    // netCDF reads the missing part of a file cut short as zeros.
    FileLayout layout;
    if (readlayout(path, layout) && layout.format != 0 && st.st_size < layout.declared)
        fail("file cut short " + path + " holds " + std::to_string(st.st_size) + " bytes, its header declares " +
             std::to_string(layout.declared));
    // A lock that cannot be had ends the run in lockrestart: with status 1.
    setenv("CMAQGSI_STRICT", "1", 1);
    r.lockfd = lockrestart(path, false);
    if (r.lockfd < 0) fail("cannot open restart file " + path + " for writing: " + std::strerror(errno));
    if (fstat(r.lockfd, &st) != 0) fail("cannot inquire restart file " + path + ": " + std::strerror(errno));
    if (st.st_nlink > 1)
        fail("restart file " + path + " has " + std::to_string(st.st_nlink) +
             " hard links: a change in place would change every name; give each run a copy of its own");
    r.file = fileidentity(r.lockfd);
    r.bytes = (long long)st.st_size;
    struct stat journal;
    if (lstat(journalpath(path).c_str(), &journal) == 0)
        fail("restart file " + path + " has the journal of an interrupted update " + journalpath(path) +
             "; run the restart updater first: nothing written");
    return r;
}

// Writes the forecast; a failed write puts the saved values back at once.
void writeforecast(const Restart& r, const State& saved, const State& written)
{
    std::string why = putstate(r, written);
    if (why.empty()) why = readback(r, written);
    if (why.empty()) return;
    if (putstate(r, saved).empty() && readback(r, saved).empty() && dropundo(r))
        fail("forecast not written into restart file " + r.path + ": " + why + "; the restart is as it was");
    fail("forecast not written into restart file " + r.path + ": " + why + "; the undo file " + r.undo +
         " stays, and the next run puts the restart back from it");
}

void report(const Restart& r, const State& from, const State& to, long hours)
{
    float largest = 0.0f;
    for (size_t i = 0; i < from.no2.size(); ++i) largest = std::fmax(largest, std::fabs(to.no2[i] - from.no2[i]));
    std::printf("valid time %s -> %s (+%ld h)\n", calendartime(from.tflag[0], from.tflag[1]).c_str(),
                calendartime(to.tflag[0], to.tflag[1]).c_str(), hours);
    std::printf("TFLAG %07d %06d -> %07d %06d, all %zu records of %zu variables\n", from.tflag[0], from.tflag[1],
                to.tflag[0], to.tflag[1], r.shape.nrec, r.shape.nvar);
    std::printf("SDATE STIME %07d %06d -> %07d %06d\n", from.sdate, from.stime, to.sdate, to.stime);
    std::printf("NO2 relaxed by %g toward each layer's mean (%zu records x %zu layers), largest change %g\n", RELAX,
                r.shape.nrec, r.shape.nlay, largest);
    std::printf("restart file written %s\n", r.path.c_str());
}

// Puts the restart back from the undo file of a forecast cut short; nothing to
// put back is no failure. The values written are not checked against a
// forecast (its hours are not known here): the cycle runner compares the
// restart with the checksum it saw before that forecast.
void recoverstart(const std::string& path)
{
    Restart r = holdrestart(path);
    // Partial undo files of a run killed while saving go, as a forecast's start removes them.
    SafeFile sweep;
    if (safebegin(r.undo, sweep).empty()) safediscard(sweep);
    struct stat undo;
    if (lstat(r.undo.c_str(), &undo) != 0) {
        std::printf("nothing to put back: no undo file %s\n", r.undo.c_str());
        return;
    }
    State now;
    std::string why = readstate(r.path, r.shape, now);
    if (!why.empty()) fail("restart file " + r.path + ": " + why);
    const State start = loadundo(r);
    why = putstate(r, start);
    if (why.empty()) why = readback(r, start);
    if (!why.empty()) fail("restart file " + r.path + " could not be put back from undo file " + r.undo + ": " + why);
    if (!dropundo(r))
        fail("cannot remove undo file " + r.undo + ": " + std::strerror(errno) + "; the restart is put back");
    std::printf("restart file put back from the undo file of an interrupted run %s\n", r.undo.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    startrun();
    // Its own mode, before the options every program answers.
    if (argc >= 2 && std::strcmp(argv[1], "--recover") == 0) {
        if (argc > 3) fail("usage: fakeforecast --recover [RESTART] (RESTART defaults to $CMAQRESTART)");
        const char* env = std::getenv("CMAQRESTART");
        const std::string path = argc == 3 ? argv[2] : env ? env : "";
        if (path.empty()) fail("no restart file: give RESTART or set CMAQRESTART");
        std::printf("%s: stand-in for a CMAQ forecast, not a model run\n", program_invocation_short_name);
        recoverstart(path);
        normalend();
    }
    answeroptions(argc, argv, program_invocation_short_name,
                  "usage: {program} HOURS [RESTART]\n"
                  "       {program} --recover [RESTART]\n"
                  "       {program} --help | --version\n\n"
                  "A stand-in for a CMAQ forecast between cycles, not a model run: moves the restart's valid\n"
                  "time (every TFLAG entry, SDATE and STIME) on by HOURS and relaxes NO2 toward each layer's\n"
                  "mean, in place under the restart's lock, with an undo file (<restart>.forecastundo) that a\n"
                  "run after a kill puts back first. --recover only puts the restart back from an undo file, if\n"
                  "there is one (status 0 either way).\n\n"
                  "Environment:\n"
                  "  CMAQRESTART     the restart file, when RESTART is not given\n"
                  "  CMAQGSI_NOLOCK  1: run on a file system without file locks\n\n"
                  "Exit status 0, or 1 with a message on standard error.\n\n"
                  "Example:\n"
                  "  CMAQRESTART=/data/CGRID.nc {program} 1\n");
    std::printf("%s: stand-in for a CMAQ forecast, not a model run\n", program_invocation_short_name);
    const Request q = readrequest(argc, argv);
    Restart r = holdrestart(q.restart);
    std::printf("restart %s\n", r.path.c_str());
    std::fflush(stdout);

    State now;
    std::string why = readstate(r.path, r.shape, now);
    if (!why.empty()) fail("restart file " + r.path + ": " + why);

    struct stat undo;
    const bool interrupted = lstat(r.undo.c_str(), &undo) == 0;
    State start = interrupted ? loadundo(r) : now;
    checkstart(r, start);
    const State written = forecast(r.shape, start, q.hours);
    if (interrupted) {
        // The undo file stays: it holds the start this run forecasts from.
        checkinterrupted(r, now, start, written);
        why = putstate(r, start);
        if (why.empty()) why = readback(r, start);
        if (!why.empty())
            fail("restart file " + r.path + " could not be put back from undo file " + r.undo + ": " + why);
        std::printf("restart file restored from the undo file of an interrupted run %s\n", r.undo.c_str());
    } else {
        why = savestart(r, start);
        if (!why.empty()) fail("cannot save undo file " + r.undo + ": " + why + ": nothing written");
    }
    writeforecast(r, start, written);
    if (!dropundo(r))
        fail("cannot remove undo file " + r.undo + ": " + std::strerror(errno) +
             "; the forecast is written: run again, which puts the start back from it and forecasts once more");
    report(r, start, written, q.hours);
    normalend();
}
