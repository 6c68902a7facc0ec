// cmaqcase: writes a synthetic CMAQ case (grid, surface and 3-D met, restart)
// that the converter can run on, and optionally an analysis for the updater.

#include "buildinfo.h"
#include "casegen.h"
#include "fatal.h"

#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Goes out through usagefor with the running program's name. The defaults quoted here (187, 187,
// 44 and 24 records) repeat those in CaseOptions, so a change there has to be made here too.
const char* USAGE =
    "usage: {program} --date YYYYMMDD --out DIR [--flat] [--ncol N --nrow N --nlay N]\n"
    "       [--hours all|H1,H2,...] [--nrec N] [--restart-time YYYYMMDDHH] [--analysis FILE]\n"
    "       [--members N]\n"
    "  --date   met day; the met files hold hourly records from 00 UTC of it\n"
    "  --out    root directory of the case (met/, grid/, restart/ below it)\n"
    "  --flat   met and grid files directly in DIR/met and DIR/grid, without YYYY/MM/DD\n"
    "  --ncol, --nrow, --nlay   grid extents (default 187, 187, 44)\n"
    "  --hours  records of the met files that carry data (default all; others are holes)\n"
    "  --nrec   records in the met files (default 24)\n"
    "  --restart-time  valid time of the restart file (TFLAG, SDATE, STIME), so that it\n"
    "           is valid at the first cycle (default: 00 UTC of the day after the met day)\n"
    "  --analysis  also write FILE, an analysis in the first-guess layout for this grid:\n"
    "           NO2 is the restart's NO2 (ppmV) times a smooth factor between 0.8 and 1.2,\n"
    "           so the updater has an increment everywhere\n"
    "  --members  write one restart per ensemble member, DIR/restart/m<M>/CGRID.nc for\n"
    "           M = 1 ... N, in place of DIR/restart/CGRID.nc: the same valid time and met, NO2\n"
    "           times 1 plus a smooth wave of at most 4 per cent that is each member's own\n"
    "           (the same member gives the same field on every run)\n\n"
    "Reads no environment variable. Exit status 0; 1 when a file cannot be written; 2 for a\n"
    "command line it cannot take; each with one line on standard error.\n\n"
    "Example:\n"
    "  {program} --date 20200701 --out case --hours 12,13,14 --restart-time 2020070112\n";

// Returns the exit status for a bad command line, so main can end with "return fail(...)" at the
// point where it finds the fault.
int fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n%s", program_invocation_short_name, message.c_str(),
                 usagefor(USAGE, program_invocation_short_name).c_str());
    return 2;
}

// A whole decimal number, or false.
bool number(const std::string& text, int& out)
{
    // At most nine digits keeps the value within 999999999, which fits a 32-bit int, so atoi
    // cannot overflow. Signs, spaces and the empty string are refused, and out is left untouched
    // on failure.
    if (text.empty() || text.size() > 9) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    out = std::atoi(text.c_str());
    return true;
}

// The month is checked before it indexes DAYS. February gains its day by the Gregorian rule: 2020
// and 2000 are leap years, 1900 is not. The year itself has no range check.
bool validdate(int y, int m, int d)
{
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Day of the year of a valid date.
int dayofyear(int y, int m, int d)
{
    // d starts as the day of the month and gains the length of each full month before it; asking
    // validdate for 29 February serves as the leap-year test. For 1 July 2020: 1 + 31 + 29 + 31 +
    // 30 + 31 + 30 = 183.
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int i = 1; i < m; ++i) d += DAYS[i - 1] + (i == 2 && validdate(y, 2, 29) ? 1 : 0);
    return d;
}

// YYYYMMDDHH into the restart's valid time (YYYYDDD, HHMMSS); false when it is none.
bool restarttime(const std::string& text, casegen::CaseOptions& opt)
{
    int ymd = 0, hh = 0;
    // The length test comes first, as substr(8) would throw on a text shorter than eight
    // characters. Since opt is set only after every check, a refused text leaves it unchanged.
    if (text.size() != 10 || !number(text.substr(0, 8), ymd) || !number(text.substr(8), hh) || hh > 23) return false;
    const int y = ymd / 10000, m = ymd / 100 % 100, d = ymd % 100;
    if (!validdate(y, m, d)) return false;
    // 2020070112 gives resdate 2020183 and restime 120000; minutes and seconds are always zero.
    opt.resdate = y * 1000 + dayofyear(y, m, d);
    opt.restime = hh * 10000;
    return true;
}

// An analysis that differs from the background by a smooth, spatially varying
// factor, as an assimilation of scattered observations would leave it.
int writeanalysisfile(const std::string& path, const casegen::CaseOptions& opt)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has an empty parent and needs no directory; ec then keeps its initial "no
    // error" and the check below passes. Passing ec makes a failure come back as a status instead
    // of an exception.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return NC_EIO;
    // Widening the first operand makes this product, and the one with nlay below, run in size_t
    // rather than int.
    const size_t ncell = size_t(opt.ncol) * opt.nrow;
    std::vector<float> no2(ncell * opt.nlay);
    for (int l = 0; l < opt.nlay; ++l)
        for (int r = 0; r < opt.nrow; ++r)
            for (int c = 0; c < opt.ncol; ++c) {
                // The sine keeps the factor within 0.8 to 1.2. One wave spans about 126 columns or
                // 90 rows, and each layer shifts its phase by 0.3. The first cell gets 1 + 0.2 *
                // sin(0.5), about 1.096.
                const double factor = 1.0 + 0.2 * std::sin(0.05 * c + 0.07 * r + 0.3 * l + 0.5);
                // Column runs fastest, then row, then layer: on a 187 by 187 grid, column 2, row
                // 1, layer 1 lands at 34969 + 187 + 2 = 35158.
                no2[l * ncell + size_t(r) * opt.ncol + c] = float(casegen::value("NO2", c, r, l, 0, opt) * factor);
            }
    // Null coordinates: the writer takes them from the same synthetic grid.
    return casegen::writeanalysis(path, opt.ncol, opt.nrow, opt.nlay, no2.data(), nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    startrun();
    answerhelp(argc, argv, program_invocation_short_name, USAGE);
    casegen::CaseOptions opt;
    std::string date, out, hours = "all", analysis;
    bool flat = false;
    int members = 0;

    // Options may come in any order, and a repeated one overrides its earlier value. Checks that
    // depend on several options therefore wait until the loop has ended.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--flat") {
            flat = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(usagefor(USAGE, program_invocation_short_name).c_str(), stdout);
            return 0;
        }
        // Tested before the value is fetched, so an unknown option at the end of the line is
        // reported as unknown and not as missing its value.
        const bool known = arg == "--date" || arg == "--out" || arg == "--hours" || arg == "--analysis" ||
                           arg == "--restart-time" || arg == "--members" || arg == "--ncol" || arg == "--nrow" ||
                           arg == "--nlay" || arg == "--nrec";
        if (!known) return fail((arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + arg);
        if (i + 1 >= argc) return fail("missing value after " + arg);
        std::string val = argv[++i];
        int n = 0;
        if (arg == "--date")
            date = val;
        else if (arg == "--out")
            out = val;
        else if (arg == "--hours")
            hours = val;
        else if (arg == "--analysis")
            analysis = val;
        else if (arg == "--restart-time") {
            if (!restarttime(val, opt)) return fail("--restart-time needs a valid YYYYMMDDHH, not '" + val + "'");
        } else if (arg == "--members") {
            // Zero is refused because members == 0 is how the code below recognises that the
            // option was not given.
            if (!number(val, members) || members < 1)
                return fail("--members needs a positive whole number, not '" + val + "'");
        } else if (arg == "--ncol" || arg == "--nrow" || arg == "--nlay" || arg == "--nrec") {
            if (!number(val, n) || n < 1) return fail(arg + " needs a positive whole number, not '" + val + "'");
            if (arg == "--ncol")
                opt.ncol = n;
            else if (arg == "--nrow")
                opt.nrow = n;
            else if (arg == "--nlay")
                opt.nlay = n;
            else
                opt.nrec = n;
        } else
            return fail("unknown option " + arg);
    }

    int ymd = 0;
    if (date.empty()) return fail("--date is required");
    if (date.size() != 8 || !number(date, ymd)) return fail("--date needs YYYYMMDD, not '" + date + "'");
    // 20200701 splits into 2020, 7 and 1.
    opt.year = ymd / 10000;
    opt.month = ymd / 100 % 100;
    opt.day = ymd % 100;
    if (!validdate(opt.year, opt.month, opt.day)) return fail("no such day: " + date);
    if (out.empty()) return fail("--out is required");

    // Checked only now because the upper limit is nrec, which may follow --hours on the command
    // line. For "all" the set stays empty, which CaseOptions takes as every record.
    if (hours != "all") {
        std::stringstream list(hours);
        std::string item;
        while (std::getline(list, item, ',')) {
            int h;
            // An empty item, as in "12,,13", fails in number. The || also ensures that h is read
            // only once number has set it.
            if (!number(item, h) || h >= opt.nrec)
                return fail("--hours: '" + item + "' is not a record 0.." + std::to_string(opt.nrec - 1));
            // The set sorts and drops duplicates: "14,12,12" becomes 12,14, also in the summary
            // printed at the end.
            opt.hours.insert(h);
        }
        // An empty list must stop here, since an empty set would otherwise mean all records.
        if (opt.hours.empty()) return fail("--hours lists no record");
    }

    int status = casegen::writecase(out, opt, flat, members);
    if (status != NC_NOERR) {
        std::fprintf(stderr, "%s: writing the case under %s failed: %s\n", program_invocation_short_name, out.c_str(),
                     nc_strerror(status));
        return 1;
    }

    // Reached only once the whole case is written. The path is used as given, not taken relative
    // to --out.
    if (!analysis.empty()) {
        status = writeanalysisfile(analysis, opt);
        if (status != NC_NOERR) {
            std::fprintf(stderr, "%s: writing the analysis %s failed: %s\n", program_invocation_short_name,
                         analysis.c_str(), nc_strerror(status));
            return 1;
        }
    }

    // Needs the same root, opt and flat as writecase, or the paths printed would not be those
    // written.
    casegen::CasePaths p = casegen::casepaths(out, opt, flat);
    std::string written = "all";
    if (!opt.hours.empty()) {
        written.clear();
        for (int h : opt.hours) written += (written.empty() ? "" : ",") + std::to_string(h);
    }
    std::printf("grid      %s\n", p.grid.c_str());
    std::printf("met2d     %s\n", p.met2d.c_str());
    std::printf("met3d     %s\n", p.met3d.c_str());
    // With members, p.restart names a file that was not written, so the members' own paths are
    // listed instead.
    if (members == 0) std::printf("restart   %s\n", p.restart.c_str());
    for (int m = 1; m <= members; ++m) std::printf("restart   %s\n", casegen::memberrestart(out, m).c_str());
    // The start time can be a fixed 000000 because no option changes metstime from 0.
    std::printf("grid %d x %d x %d, %d hourly met records from %07d 000000, data in records %s\n", opt.ncol, opt.nrow,
                opt.nlay, opt.nrec, casegen::metsdate(opt), written.c_str());
    // Zero padding keeps the HHMMSS width: 90000 prints as 090000. The unit holds because
    // no2factor stays at 1 here.
    std::printf("restart NO2 in ppmV, TFLAG %07d %06d\n", casegen::restartsdate(opt), opt.restime);
    std::printf("METFILEDATE=%s\n", casegen::metfiledate(opt).c_str());
    // {MEMBER} is printed literally, so that one setting covers all members; with 2 in its place
    // it names the file of member 2.
    std::printf("METDIR=%s/met PATHGRID=%s/grid CMAQRESTART=%s\n", out.c_str(), out.c_str(),
                members == 0 ? p.restart.c_str() : (out + "/restart/m{MEMBER}/CGRID.nc").c_str());
    if (!analysis.empty()) std::printf("analysis  %s\n", analysis.c_str());
    return 0;
}
