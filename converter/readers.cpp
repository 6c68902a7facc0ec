#include <netcdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calendar.h"
#include "cdflayout.h"
#include "cmaqfile.h"
#include "converter.h"
#include "fatal.h"
#include "floattext.h"
#include "restartlock.h"
#include "textfield.h"

namespace {

// A met file's time attributes and the record asked for, as read; a missing
// one shows as 0.
void echotime(int ncid, int ioff)
{
    int sdate = 0, stime = 0, tstep = 0;
    globalint(ncid, "SDATE", sdate);
    globalint(ncid, "STIME", stime);
    globalint(ncid, "TSTEP", tstep);
    std::printf("sdate %d %d %d\n", sdate, stime, tstep);
    std::printf("ioff %d\n", ioff);
}

// Prints the refusal of a met input on standard output and, as the cause, on
// standard error, then stops: nothing has been written.
[[noreturn]] void refusemet(const std::string& msg)
{
    std::printf("%s\n", msg.c_str());
    // Standard output is a long log; the cause also goes where a cycle script shows it.
    notice(msg);
    fatalstop();
}

// Seconds of a time or time step given as HHMMSS; a negative step counts back.
long long hhmmss(long long v)
{
    const long long a = v < 0 ? -v : v;
    const long long secs = a / 10000 * 3600 + a / 100 % 100 * 60 + a % 100;
    return v < 0 ? -secs : secs;
}

int yeardays(int yr) { return leapindex(yr) == 2 ? 366 : 365; }

// The date and time `secs` seconds after YYYYDDD 00:00:00, in the converter's calendar.
MetTime addseconds(int date, long long secs)
{
    long long days = secs / 86400;
    long long rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int yr = date / 1000, doy = date % 1000;
    for (; days > 0; --days)
        if (++doy > yeardays(yr)) {
            ++yr;
            doy = 1;
        }
    for (; days < 0; ++days)
        if (--doy < 1) doy = yeardays(--yr);
    return {yr * 1000 + doy, int(rest / 3600 * 10000 + rest / 60 % 60 * 100 + rest % 60)};
}

std::string timetext(const MetTime& t)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%07d %06d", t.date, t.time);
    return buf;
}

bool sametime(const MetTime& a, const MetTime& b) { return a.date == b.date && a.time == b.time; }

// Stops the run unless record ioff of the open met file is valid at the
// cycle. The record's TFLAG, where the file has it, and SDATE, STIME and
// TSTEP must both give the cycle's time; the refusal shows the one that
// does not, the TFLAG's first. A file without a time step holds no hour.
void refuseothertime(int ncid, const std::string& file, const MetRecordTime& want)
{
    int sdate = 0, stime = 0, tstep = 0;
    const bool header = globalint(ncid, "SDATE", sdate) == NC_NOERR && globalint(ncid, "STIME", stime) == NC_NOERR &&
                        globalint(ncid, "TSTEP", tstep) == NC_NOERR;
    const std::string cycle = timetext(want.cycle);
    if (header && tstep == 0)
        refusemet("met input refused: " + file + " is time-independent (TSTEP 0), not valid at the cycle's " + cycle);

    // TFLAG (TSTEP, VAR, DATE-TIME): the first variable's date and time; a
    // record the file does not hold has none, and its read is refused later.
    int flag[2] = {0, 0};
    int varid = NOVARID;
    const size_t start[3] = {size_t(want.ioff - 1), 0, 0};
    const size_t count[3] = {1, 1, 2};
    const bool tflag =
        nc_inq_varid(ncid, "TFLAG", &varid) == NC_NOERR && getslab(ncid, varid, 3, start, count, flag) == NC_NOERR;
    if (!header && !tflag)
        refusemet("met input refused: " + file + " record " + std::to_string(want.ioff) +
                  " has no valid time: no TFLAG, no SDATE, STIME and TSTEP");

    const std::string record = "met input refused: " + file + " record " + std::to_string(want.ioff);
    if (tflag && !sametime({flag[0], flag[1]}, want.cycle))
        refusemet(record + " is valid at " + timetext({flag[0], flag[1]}) + ", not at the cycle's " + cycle);
    if (header) {
        const MetTime valid = addseconds(sdate, hhmmss(stime) + hhmmss(tstep) * (want.ioff - 1LL));
        if (!sametime(valid, want.cycle))
            refusemet(record + " is valid at " + timetext(valid) + ", not at the cycle's " + cycle);
    }
}

// The cycle's record of one met field as read: where it came from and its extents.
struct MetRecord {
    const std::string& file;
    const char* var;
    int ioff;  // counted from 1
    int ncol, nrow, nlay;
    bool positive;  // a pressure, density or temperature: zero or less is no atmosphere
};

std::string badtext(float v)
{
    if (std::isnan(v)) return "NaN: not a number";
    if (std::isinf(v)) return std::string(v > 0 ? "Inf" : "-Inf") + ": not a finite number";
    if (v == NC_FILL_FLOAT) return "netCDF's fill value " + floattext(v) + ": never written";
    return floattext(v) + ": no atmosphere has it";
}

// A record never written reads as zeros or fill values, and a record that
// could not be read leaves zeros: the first guess would carry no atmosphere.
// Stops the run on the first cell, in file order, that holds such a value.
void refusebad(const MetRecord& rec, const float* a)
{
    const std::size_t n = std::size_t(rec.ncol) * rec.nrow * rec.nlay;
    const std::size_t i = firstunfit(a, n, NC_FILL_FLOAT, rec.positive);
    if (i == n) return;

    const std::size_t plane = std::size_t(rec.ncol) * rec.nrow;
    char where[128];
    std::snprintf(where, sizeof where, " record %d column %zu row %zu layer %zu holds ", rec.ioff, i % rec.ncol + 1,
                  i % plane / rec.ncol + 1, i / plane + 1);
    refusemet("met input refused: " + rec.file + " " + rec.var + where + badtext(a[i]));
}

}  // namespace

void readsurface(const std::string& path, int ncol, int nrow, float* alat, float* alon, float* sz, float* msfx2,
                 float& dx, float& dy)
{
    const std::string file = trimmed(path);
    if (!fileexists(file)) fatalmsg(file + " does not exist");

    int ncid = -1;
    int status = openinput(file, ncid);
    if (status != NC_NOERR) ncreport("error reading sur file " + file, status);

    // A missing cell size leaves the caller's value as it was.
    float cell = 0;
    if (globalfloat(ncid, "XCELL", cell) == NC_NOERR)
        dx = cell;
    else
        std::printf("error dx\n");
    if (globalfloat(ncid, "YCELL", cell) == NC_NOERR)
        dy = cell;
    else
        std::printf("error dy\n");
    std::printf("XCELL %s %s\n", floattext(dx).c_str(), floattext(dy).c_str());

    dimcheck(ncid, "ROW", nrow, "error getting rowdimid sur file ", "error getting nrow sur file ",
             "dimensions dont match sur file ");
    dimcheck(ncid, "COL", ncol, "error getting coldimid sur file ", "error getting ncol sur file ",
             "dimensions dont match surfile col");

    // First layer of the first record.
    const size_t start[4] = {0, 0, 0, 0};
    const size_t count[4] = {1, 1, size_t(nrow), size_t(ncol)};
    struct {
        const char* name;
        float* dest;
        const char* idmsg;
        const char* readmsg;
    } const reads[] = {
        {"LAT", alat, "error getting LAT id file ", "error getting LAT surf file "},
        {"LON", alon, "error getting LON id file ", "error getting LON surf file "},
        {"HT", sz, "error getting HT id file ", "error getting HT surf file "},
        {"MSFX2", msfx2, "error getting MSFX2 id file ", "error getting msfx2 surf file "},
    };
    for (const auto& r : reads) {
        int varid = NOVARID;
        status = nc_inq_varid(ncid, r.name, &varid);
        if (status != NC_NOERR) ncfatal(r.idmsg, status);
        status = getslab(ncid, varid, 4, start, count, r.dest);
        if (status != NC_NOERR) ncfatal(r.readmsg, status);
    }

    const size_t n = size_t(ncol) * nrow;
    echorange("lat", alat, n);
    echorange("lon", alon, n);
    echorange("sz", sz, n);
    nc_close(ncid);
}

void readsp(const std::string& path, int ncol, int nrow, float* psfc, const MetRecordTime& want)
{
    const std::string file = trimmed(path);
    const int ioff = want.ioff;
    int ncid = -1;
    int status = openinput(file, ncid);
    if (status != NC_NOERR) ncreport("error reading sur file " + file, status);

    echotime(ncid, ioff);
    // A file that did not open gives zeros, and they are refused below.
    if (status == NC_NOERR) refuseothertime(ncid, file, want);

    int varid = NOVARID;
    status = nc_inq_varid(ncid, "PRSFC", &varid);
    if (status != NC_NOERR) ncreport("error getting prsfc id file ", status);
    // Ids are shown counted from 1; 0 when PRSFC was not found.
    std::printf("start 1 1 1 %d count %d %d 1 1 id %d\n", ioff, ncol, nrow, status == NC_NOERR ? varid + 1 : 0);
    std::printf("shape %d %d 1 1\n", ncol, nrow);

    const size_t start[4] = {size_t(ioff - 1), 0, 0, 0};
    const size_t count[4] = {1, 1, size_t(nrow), size_t(ncol)};
    status = getslab(ncid, varid, 4, start, count, psfc);
    if (status != NC_NOERR) ncreport("error getting psurf surf file ", status);

    std::printf("filesur %s\n", file.c_str());
    // A sample cell for the log; kept inside the field on small grids.
    const long sample = std::min(365L + 10L * ncol, long(ncol) * nrow - 1);
    std::printf("nc %d %d ioff %d psurf366,11 %s\n", ncol, nrow, ioff,
                floattext(sample >= 0 ? psfc[sample] : 0.0f).c_str());

    if (nc_close(ncid) != NC_NOERR) {
        std::printf("error close\n");
        fatalstop();
    }
    refusebad({file, "PRSFC", ioff, ncol, nrow, 1, true}, psfc);
}

void readpressure(const std::string& path, int ncol, int nrow, int nlay, float* pdash, float* dens, float* densj,
                  float* zh, float* zf, float* temp, float* qv, const MetRecordTime& want)
{
    const std::string file = trimmed(path);
    const int ioff = want.ioff;
    int ncid = -1;
    int status = openinput(file, ncid);
    if (status != NC_NOERR) ncreport("error reading pres file " + file, status);

    echotime(ncid, ioff);
    if (status == NC_NOERR) refuseothertime(ncid, file, want);

    const size_t start[4] = {size_t(ioff - 1), 0, 0, 0};
    const size_t count[4] = {1, size_t(nlay), size_t(nrow), size_t(ncol)};
    // Only the heights of layer middles may be missing: the run goes on without them.
    struct {
        const char* name;
        float* dest;
        const char* idmsg;
        const char* readmsg;
        bool fatal;
        bool positive;
    } const reads[] = {
        {"PRES", pdash, "error getting pres id file ", "error getting press surf file ", true, true},
        {"DENS", dens, "error getting dens id file ", "error getting dens surf file ", true, true},
        {"DENSA_J", densj, "error getting densj id file ", "error getting densj surf file ", true, false},
        {"ZH", zh, "error getting zh id file ", "error getting zh file ", false, false},
        {"ZF", zf, "error getting zf id file ", "error getting zf file ", true, false},
        {"TA", temp, "error getting TA id file ", "error getting ta file ", true, true},
        {"QV", qv, "error getting QV id file ", "error getting qv file ", true, false},
    };
    for (const auto& r : reads) {
        int varid = NOVARID;
        status = nc_inq_varid(ncid, r.name, &varid);
        if (status != NC_NOERR) {
            if (r.fatal) ncfatal(r.idmsg, status);
            std::printf("%s\n%s\n", r.idmsg, field(errtext(status), 80).c_str());
        }
        status = getslab(ncid, varid, 4, start, count, r.dest);
        if (status != NC_NOERR) {
            if (r.fatal) ncfatal(r.readmsg, status);
            ncreport(r.readmsg, status);
            continue;  // a field not read is not checked
        }
        // Checked here: the driver reuses the storage of DENSA_J at once.
        refusebad({file, r.name, ioff, ncol, nrow, nlay, r.positive}, r.dest);
    }
    nc_close(ncid);
}

void readcmaqno2(const std::string& path, int ncol, int nrow, int nlay, float* no2, int itflag[2])
{
    const std::string file = trimmed(path);
    std::printf("open no2 file %s\n", file.c_str());
    std::fflush(stdout);
    if (!fileexists(file)) fatalmsg("file missing " + file);

    // An update writing the restart in place is waited for, so that NO2 is
    // never read half old and half new; the lock is held until the run ends.
    // A journal beside the restart means an update was interrupted mid-write.
    // Something other than a regular file is never locked; the input check
    // of the open below refuses it.
    lockrestart(file, true);
    struct stat st;
    if (lstat(journalpath(file).c_str(), &st) == 0)
        fatalmsg("restart file " + file + " has the journal of an interrupted update; run the restart updater first");

    int ncid = -1;
    int status = openinput(file, ncid);
    if (status != NC_NOERR) ncfatal("error reading no2 file " + file, status);

    dimcheck(ncid, "ROW", nrow, "error getting rowdimid met file ", "error getting nrow met file ",
             "dimensions dont match metfile ");
    dimcheck(ncid, "COL", ncol, "error getting coldimid met file ", "error getting ncol met file ",
             "dimensions dont match metfile col");
    dimcheck(ncid, "LAY", nlay, "error getting laydimid met file ", "error getting nlay met file ",
             "dimensions dont match metfile nlay");

    int varid = NOVARID;
    status = nc_inq_varid(ncid, "NO2", &varid);
    if (status != NC_NOERR) ncfatal("error getting NO2 id met file ", status);
    const size_t start[4] = {0, 0, 0, 0};
    const size_t count[4] = {1, size_t(nlay), size_t(nrow), size_t(ncol)};
    status = getslab(ncid, varid, 4, start, count, no2);
    if (status != NC_NOERR) ncfatal("error getting NO2 met file ", status);
    const size_t n = size_t(ncol) * nrow * nlay;
    echorange("no2", no2, n);

    // Date and time of the first variable in the first record.
    status = nc_inq_varid(ncid, "TFLAG", &varid);
    if (status != NC_NOERR) ncfatal("error getting TFLAG file ", status);
    const size_t tstart[3] = {0, 0, 0};
    const size_t tcount[3] = {1, 1, 2};
    status = getslab(ncid, varid, 3, tstart, tcount, itflag);
    if (status != NC_NOERR) ncfatal("error getting itflag met file ", status);
    std::printf("itflagno2 %d %d\n", itflag[0], itflag[1]);

    const int yr = itflag[0] / 1000;
    const int jul = itflag[0] - 1000 * yr;
    int mon = 0, day = 0;
    dayfromjul(yr, jul, mon, day);
    std::printf("yr %d mon %d day %d\n", yr, mon, day);
    nc_close(ncid);
}
