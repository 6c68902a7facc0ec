/*
 * Runs one conversion from the command line to the finished first guess. runconverter answers
 * options, allocates the fields, turns the cycle time and the environment into dates and paths,
 * then calls the readers, the derivations and the writer, with one ConverterFields holding the
 * data between them. The order matters because P is shared: the surface pressure fills its level
 * 0, a met field borrows the planes above, and these are cleared before the pressure levels are
 * computed. The integer parsers report failure by returning false, which the driver turns into
 * exit status 2.
 */
#include "driver.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildinfo.h"
#include "calendar.h"
#include "cmaqfile.h"
#include "converter.h"
#include "fatal.h"
#include "floattext.h"
#include "textfield.h"

const ConverterEdition PELGRANE2020 = {"pelgrane2020", true};
const ConverterEdition PELGRANE = {"pelgrane", false};

// Dropping the blanks first joins the digits around them, so "20 20" reads as 2020; a tab is not
// dropped and fails. value is written only on success.
bool intfield(const std::string& text, int& value)
{
    std::string s;
    for (char c : text)
        if (c != ' ') s += c;
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
        // Stops before v can overflow. One more than INT_MAX is let through because the sign is
        // applied later: 2147483648 is valid with a minus sign and is rejected below without one.
        if (v > 1LL + INT_MAX) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

bool freeint(const std::string& text, int& value)
{
    // Blanks and tabs separate items; a comma or slash ends the first one.
    const std::size_t begin = text.find_first_not_of(" \t");
    // A blank text succeeds and leaves value as the caller set it, as does one whose first item is
    // empty because it starts with a comma or slash; "12,5" gives 12.
    if (begin == std::string::npos) return true;
    const std::size_t end = text.find_first_of(" \t,/", begin);
    const std::string item = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (item == "+" || item == "-") return false;  // a sign alone is no number
    return item.empty() || intfield(item, value);
}

namespace {

// The flush puts the buffered log out ahead of the message on standard error.
[[noreturn]] void conversionerror(const ConverterEdition& edition, const char* what, const std::string& value)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s is not an integer: \"%s\"\n", edition.name, what, value.c_str());
    std::exit(2);
}

// Creates the directory and any missing parents; what cannot be made shows
// later, when a file in it is created.
void makedirs(const std::string& dir)
{
    // The search starts at 1 so that a leading slash gives no empty name: "/data/gsi" makes
    // "/data" here and the full path after the loop. For a directory that already exists mkdir
    // fails, which does no harm as its result is ignored.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
        mkdir(dir.substr(0, slash).c_str(), 0777);
    if (!dir.empty()) mkdir(dir.c_str(), 0777);
}

std::string twodigits(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Built at run time because the text shows the edition's name, its directory layout and the
// built-in grid.
std::string usage(const ConverterEdition& edition)
{
    const char* name = edition.name;
    const std::string where = edition.datedirs ? "/YYYY/MM/DD" : "";
    char grid[64];
    std::snprintf(grid, sizeof grid, "%d x %d x %d", CONVERTER_NCOL, CONVERTER_NROW, CONVERTER_NLAY);
    return std::string("usage: ") + name + " YYYYMMDDHH\n       " + name + " --help | --version\n\n" +
           "Converts CMAQ's grid, met and restart files of one cycle hour into the first-guess file that GSI\n"
           "reads as its background, GSIOUT/cmaq_d01_YYYY-MM-DD_HH:00:00. The grid is fixed when the program\n"
           "is built: " +
           grid +
           " (columns x rows x layers).\n\n"
           "Argument: the cycle time, YYYYMMDDHH; the met files are read at its hour.\n\n"
           "Environment:\n"
           "  METFILEDATE     date in the met and grid file names, YYMMDD (files ..._20YYMMDD.nc4)\n"
           "  METDIR          folder of the met files: METDIR" +
           where +
           "/METCRO2D_20<METFILEDATE>.nc4, METCRO3D_...\n"
           "  PATHGRID        folder of the grid file: PATHGRID" +
           where +
           "/GRIDCRO2D_20<METFILEDATE>.nc4\n"
           "  CMAQRESTART     the CMAQ restart file holding NO2 (read under a shared lock)\n"
           "  GSIOUT          output folder, made with its parents\n"
           "  ITIME           must hold an integer; the hour read comes from the cycle time\n"
           "  CMAQGSI_STRICT  1: a stop after a failure ends with exit status 1\n"
           "  CMAQGSI_NOLOCK  1: run on a file system without file locks\n\n"
           "Exit status: 0 the first guess is written, and by default every stop after a failure (the output\n"
           "lines tell it); 1 every stop after a failure with CMAQGSI_STRICT=1, and a failed write of the first\n"
           "guess; 2 a cycle time or ITIME that is not an integer, an unknown option or an argument\n"
           "after the cycle time.\n\n"
           "Example:\n"
           "  METFILEDATE=200701 METDIR=/data/met PATHGRID=/data/grid CMAQRESTART=/data/CGRID.nc \\\n"
           "  GSIOUT=/data/gsi ITIME=12 " +
           name + " 2020070112\n";
}

// Answers --version as every program does, then with the grid the build was
// made for: a cycle compares it with its grid file before it runs.
void answerversion(const ConverterEdition& edition, int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--version") != 0) return;
    std::printf("%s %s\n", edition.name, buildversion().c_str());
    std::printf("grid: %d columns, %d rows, %d layers\n", CONVERTER_NCOL, CONVERTER_NROW, CONVERTER_NLAY);
    // A version text that could not be written out, to a full disk for instance, ends with status
    // 1.
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

}  // namespace

void runconverter(const ConverterEdition& edition, int argc, char** argv)
{
    const int ncol = CONVERTER_NCOL, nrow = CONVERTER_NROW, nlay = CONVERTER_NLAY;
    // At the default grid n2 is 34969 cells and n3 is 1538636.
    const long n2 = long(ncol) * nrow;
    const long n3 = n2 * nlay;
    startrun();
    // Comes before the general options so that the version answer includes the grid.
    answerversion(edition, argc, argv);
    answeroptions(argc, argv, edition.name, usage(edition), 1);

    // Every field lives for the whole run.
    ConverterFields f;
    f.ncol = ncol;
    f.nrow = nrow;
    f.nlay = nlay;
    f.ALAT = newfield(n2);
    f.ALON = newfield(n2);
    f.SZ = newfield(n2);
    f.MSFX2 = newfield(n2);
    f.MAPFACM = newfield(n2);
    f.DXY_MC = newfield(n2);
    f.PSFC = newfield(n2);
    f.PDASH = newfield(n3);
    f.DENS = newfield(n3);
    f.ZH = newfield(n3);
    f.ZF = newfield(n3);
    f.TEMP = newfield(n3);
    f.QV = newfield(n3);
    f.NO2 = newfield(n3);
    // One plane more than the layer fields: level 0 is the surface and level k starts at k * n2.
    f.P = newfield(n3 + n2);
    // DENSA_J is read with the other 3-D met fields but used for nothing: it
    // borrows the storage of the layer tops of P, which are computed later.
    f.DENSJ = f.P + n2;

    std::printf("IN, BEFORE GETTING DATES\n");
    std::fflush(stdout);
    const std::string METFILEDATE = field(envvalue("METFILEDATE"), 8);
    std::printf("metfiledate %s\n", METFILEDATE.c_str());
    std::fflush(stdout);

    std::printf("get arg1\n");
    std::fflush(stdout);
    const std::string CYMDH = field(argc > 1 ? argv[1] : "", 20);
    std::printf("cymdh %s\n", trimmed(CYMDH).c_str());
    std::fflush(stdout);
    int ymdh = 0;
    // Only the first ten characters are read, and they must fit 32 bits, so years after 2147 fail.
    // A blank argument is no error here: it gives 0 and is reported below.
    if (!intfield(CYMDH.substr(0, 10), ymdh))
        conversionerror(edition, "cycle time argument", trimmed(CYMDH.substr(0, 10)));
    std::printf("ymdh %d\n", ymdh);
    std::fflush(stdout);

    // 2020070112 splits into 2020, 7, 1 and 12.
    const int yr = ymdh / 1000000;
    int mon = (ymdh % 1000000) / 10000;
    int day = (ymdh % 10000) / 100;
    const int hr = ymdh % 100;
    std::printf("yr %d mon %d day %d\n", yr, mon, day);
    std::fflush(stdout);
    if (argc < 2 || isblank(CYMDH)) notice("no cycle time given: the first argument is YYYYMMDDHH");
    if (mon > 12) fatalcause("cycle time " + trimmed(CYMDH) + " is not YYYYMMDDHH: month " + std::to_string(mon));
    // A day beyond the end of its month moves into the following months.
    while (mon >= 1 && mon <= 12 && day > monthlength(mon, leapindex(yr))) {
        day -= monthlength(mon, leapindex(yr));
        ++mon;
    }
    // Rebuilt from the shifted month and day, so June 31 of 2020 becomes 20200701 with day of the
    // year 183. The dated paths, the met record's expected time and the output date follow the
    // shifted date too.
    const int iymd = yr * 10000 + mon * 100 + day;
    const int jday = gjuldate(iymd);

    const std::string CPATHOUT = pathfield("GSIOUT", envvalue("GSIOUT"));
    std::printf("cpathout %s\n", trimmed(CPATHOUT).c_str());
    makedirs(trimmed(CPATHOUT));
    std::fflush(stdout);

    char buf[32];
    std::snprintf(buf, sizeof buf, "%08d  ", iymd);
    std::string YYMD = buf;
    std::snprintf(buf, sizeof buf, "%04d", yr);
    const std::string YYYY = buf;
    const std::string MM = twodigits(mon);
    const std::string DD = twodigits(day);
    if (edition.datedirs) std::printf("QKV: yyyy %s, mm %s, dd %s\n", YYYY.c_str(), MM.c_str(), DD.c_str());

    const std::string METDIR = pathfield("METDIR", envvalue("METDIR"));
    std::printf("metdir %s\n", trimmed(METDIR).c_str());

    const std::string CTIME = field(envvalue("ITIME"), 20);
    if (isblank(CTIME)) fatalmsg("no ITIME");
    std::printf("ctime %s\n", trimmed(CTIME).c_str());
    std::fflush(stdout);
    // ITIME is parsed only to be checked: the record number and the hour written come from the
    // cycle time.
    int itime = 0;
    if (!freeint(CTIME, itime)) conversionerror(edition, "ITIME", trimmed(CTIME));

    const std::string PATHGRID = pathfield("PATHGRID", envvalue("PATHGRID"));
    std::printf("pathgrid %s\n", PATHGRID.c_str());
    if (isblank(METDIR)) fatalmsg("no METDIR env var, STOPPING");

    // Directories follow the cycle date; the names carry the met file date.
    const std::string datedir = edition.datedirs ? "/" + YYYY + "/" + MM + "/" + DD : "";
    // With METFILEDATE 200701 and a cycle on 1 July 2020, the dated edition looks for
    // METCRO2D_20200701.nc4 under METDIR/2020/07/01, the other directly in METDIR.
    const std::string tail = "_20" + trimmed(METFILEDATE) + ".nc4";
    const std::string FILESP = pathfield("surface met file path", trimmed(METDIR) + datedir + "/METCRO2D" + tail);
    const std::string FILEPRESS = pathfield("3-D met file path", trimmed(METDIR) + datedir + "/METCRO3D" + tail);

    const std::string FILENO2 = pathfield("CMAQRESTART", envvalue("CMAQRESTART"));
    if (isblank(FILENO2)) fatalmsg("no CMAQRESTART env var, STOPPING");
    std::printf("fileno2 %s\n", trimmed(FILENO2).c_str());

    const std::string FILESURFACE = pathfield("grid file path", trimmed(PATHGRID) + datedir + "/GRIDCRO2D" + tail);

    const std::string plusline = std::string(48, '+') + " ";
    std::printf("iymd %d\n", iymd);
    std::printf("%s\n", std::string(49, ' ').c_str());
    std::printf("%s\n", plusline.c_str());
    std::printf("DATES \n");
    std::printf("filepress = %s\n", FILEPRESS.c_str());
    std::printf("fileno2 = %s\n", FILENO2.c_str());
    std::printf("%s\n", plusline.c_str());
    std::fflush(stdout);

    std::printf("find ncin %d %d\n", ncol, nrow);
    // readsurface leaves a cell size untouched when the file lacks it, so the zeros set here would
    // remain. dy is only logged.
    float dx = 0, dy = 0;
    readsurface(FILESURFACE, ncol, nrow, f.ALAT, f.ALON, f.SZ, f.MSFX2, dx, dy);
    std::printf("QKV dx: %s\n", floattext(dx).c_str());
    std::printf("QKV dy: %s\n", floattext(dy).c_str());
    gridfields(ncol, nrow, dx, f.MSFX2, f.MAPFACM, f.DXY_MC);
    std::printf("ncin %d %d %d\n", ncol, nrow, nlay);
    std::fflush(stdout);

    // Records count from 1 and hour 0 is the first: cycle hour 12 reads record 13, which for 1
    // July 2020 must be valid at 2020183 120000.
    const int hour = hr + 1;
    std::printf("hour %d\n", hour);
    // The met records read must be valid at the cycle's date and hour.
    const MetRecordTime want = {hour, {yr * 1000 + jday, hr * 10000}};
    readsp(FILESP, ncol, nrow, f.PSFC, want);
    std::printf("psfc %s\n", floattext(maxof(f.PSFC, n2)).c_str());
    // Fills level 0 of P. The 3-D read that follows writes DENSA_J from P + n2 on and so leaves
    // this plane intact.
    std::memcpy(f.P, f.PSFC, sizeof(float) * n2);

    readpressure(FILEPRESS, ncol, nrow, nlay, f.PDASH, f.DENS, f.DENSJ, f.ZH, f.ZF, f.TEMP, f.QV, want);
    // Until the layer tops are computed, P holds the surface alone.
    std::memset(f.DENSJ, 0, sizeof(float) * n3);
    echorange("p", f.P, n3 + n2);

    int itflag[2] = {0, 0};
    readcmaqno2(FILENO2, ncol, nrow, nlay, f.NO2, itflag);
    no2units(n3, f.NO2);
    // Must follow the clearing above, which would otherwise wipe the levels 1 to nlay that are
    // filled here.
    fullpressure(ncol, nrow, nlay, f.PSFC, f.PDASH, f.DENS, f.ZH, f.ZF, f.P);

    std::printf("ntime 1\n");
    std::fflush(stdout);
    const int ITSAVE[6] = {yr, mon, day, hr, 0, 0};
    std::printf("after hr= %d day %d mon %d\n", hr, day, mon);
    std::snprintf(buf, sizeof buf, "%08d  ", iymd);
    YYMD = buf;
    const std::string HRS = twodigits(hr);
    std::printf("yymd %s hr %s\n", YYMD.c_str(), HRS.c_str());
    std::printf("it 1\n");

    // Does not return but ends the process, so the fields are not freed here.
    writefirstguess(f, ITSAVE, YYMD, HRS, CPATHOUT);
}
