// Nothing lost, whatever happens mid-run. A preloaded library (faultinject)
// kills a program just before its N-th call that changes a file, or makes that
// call fail, for every N of a run; a plain re-run must then reach exactly the
// files of an uninterrupted run, and no half-written file may ever carry a
// final name. Also: two updaters on one restart, a journal of another restart,
// a full file system, and the order in which files are made durable, read
// from strace.

#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// ---------------------------------------------------------------- file trees

// Every file and folder under a root, by relative path: a file's bytes, a
// folder as "<folder>".
using Tree = std::map<std::string, std::string>;

// A restart's record of analyses with the time of each line blanked (a run
// redone after a fault writes its line at another time) and the case's
// folder shown as <case>.
std::string untimed(const std::string& record, const std::string& root)
{
    std::istringstream in(record);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<case>");
        const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        out += (b == std::string::npos ? line : line.substr(0, a) + " <time>" + line.substr(b)) + "\n";
    }
    return record.empty() || record.back() == '\n' ? out : out + "<cut>";
}

Tree snapshot(const std::string& root)
{
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        tree[rel] = entry.is_directory() ? "<folder>" : readbytes(entry.path().string());
        if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, ".analyses") == 0) tree[rel] = untimed(tree[rel], root);
    }
    return tree;
}

// Equal bytes; otherwise their sizes and the first byte that differs, not the bytes.
::testing::AssertionResult samebytes(const std::string& got, const std::string& want)
{
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size()
                                         << ", first difference at byte " << at;
}

// What sets two trees apart, one line per path; empty when they are equal.
std::string difference(const Tree& want, const Tree& got)
{
    std::ostringstream out;
    for (const auto& [path, bytes] : want) {
        const auto it = got.find(path);
        if (it == got.end()) {
            out << "  missing " << path << "\n";
        } else if (it->second != bytes) {
            out << "  differs " << path << ": " << samebytes(it->second, bytes).message() << "\n";
        }
    }
    for (const auto& [path, bytes] : got)
        if (!want.count(path)) out << "  extra " << path << " (" << bytes.size() << " bytes)\n";
    return out.str();
}

std::string names(const Tree& tree)
{
    std::string all;
    for (const auto& kv : tree) all += "  " + kv.first + "\n";
    return all;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool startswith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endswith(const std::string& s, const std::string& p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// A fresh copy of a case.
std::string copycase(const std::string& from)
{
    const std::string to = tempdir("trial");
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
}

std::string lastlines(const RunResult& r)
{
    std::string text;
    const size_t from = r.lines.size() > 6 ? r.lines.size() - 6 : 0;
    for (size_t i = from; i < r.lines.size(); ++i) text += "  | " + r.lines[i].substr(0, 200) + "\n";
    if (!r.err.empty()) text += "  stderr: " + r.err.substr(0, 300) + "\n";
    if (r.signal) return text + "  ended by signal " + std::to_string(r.signal) + "\n";
    return text + "  exit status " + std::to_string(r.status) + "\n";
}

// ---------------------------------------------------------------- the preloaded library

// How a fault point is hit: the program is killed just before the call, or
// the call fails; with `sticky` every later call fails too (a disk gone bad).
struct Mode {
    const char* name;
    const char* fault;  // FAULT_MODE
    bool sticky;
};
const Mode MODES[] = {{"kill", "kill", false},
                      {"enospc", "enospc", false},
                      {"eio", "eio", false},
                      {"eio from then on", "eio", true}};
// A file system that fills up fails each write alike, but frees what is removed.
const Mode FULLDISK = {"full disk", "", false};

bool killing(const Mode& m) { return std::string(m.fault) == "kill"; }

Env withfault(Env env, const Mode& mode, long at)
{
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_MODE"] = mode.fault;
    env["FAULT_AT"] = std::to_string(at);
    if (mode.sticky) env["FAULT_STICKY"] = "1";
    return env;
}

// Every run here is ended if it takes longer than this: a program waiting for
// a lock that nobody holds any more must fail the test, not hang it.
const unsigned LIMIT = 120;

RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env)
{
    return finishprogram(startprogram(program, args, env, LIMIT));
}

long readcount(const std::string& path)
{
    std::ifstream in(path);
    long n = -1;
    in >> n;
    return n;
}

// The counted calls of a clean run: their number and one line for each
// ("<n> <call> <path>", the case's root shown as <case>), to name the call a
// failing N stands for.
struct Calls {
    RunResult run;
    std::string root;
    std::vector<std::string> log;
    long total() const { return long(log.size()); }
    std::string call(long n) const { return n >= 1 && n <= total() ? log[n - 1] : "call " + std::to_string(n); }
};

Calls countcalls(const std::string& program, const std::vector<std::string>& args, Env env,
                 const std::string& root)
{
    const std::string dir = tempdir("count");
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_COUNT_FILE"] = dir + "/count";
    env["FAULT_LOG"] = dir + "/log";
    Calls calls;
    calls.run = run(program, args, env);
    calls.root = root;
    std::istringstream log(readbytes(dir + "/log"));
    for (std::string line; std::getline(log, line);) {
        for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<case>");
        calls.log.push_back(line);
    }
    EXPECT_EQ(readcount(dir + "/count"), calls.total()) << "count file and log disagree";
    return calls;
}

// ---------------------------------------------------------------- the updater's case

// The analysis grid; the restart has more layers, a second time step and a
// second species, which must never change. The NO2 slab (573 KB) is larger
// than the buffer netCDF writes the restart with, so a write-back takes more
// than one write and can be cut in the middle.
const int NX = 80, NY = 64, NZ = 28;
const char* const DATE1 = "2020070112";
const char* const DATE2 = "2020070118";

// Case layout: restart/CGRID.nc, gsi/<date>/sigf00 for both dates, diff/.
struct UpdaterPaths {
    std::string restart, journal, diffdir;
    std::string increment(const char* date) const { return diffdir + "/incno2." + date; }
};

UpdaterPaths updaterpaths(const std::string& root)
{
    return {root + "/restart/CGRID.nc", root + "/restart/CGRID.nc.no2undo", root + "/diff"};
}

Env updaterenv(const std::string& root, const char* date)
{
    return {{"CMAQRESTART", root + "/restart/CGRID.nc"},
            {"GSIDATE", date},
            {"CMAQGSIDIFFDIR", root + "/diff"},
            {"GSIDIR", root + "/gsi/"}};
}

// An updater case: the restart's NO2 is ppmV times `factor` (1: ppmV, CMAQ's
// own unit; 1000: ppbV); the analysis grid is nx by NY by NZ, and the restart
// has `extra` layers more.
struct UpdaterCase {
    double factor = 1.0;
    int nx = NX;
    int extra = 2;
};

// The analysis of a date: the background changed by a pattern that differs
// between the two dates.
void writeupdateranalysis(const std::string& root, const char* date, const UpdaterCase& k,
                          const std::vector<float>& background, float scale, int shift)
{
    const long n3 = long(k.nx) * NY * NZ;
    std::vector<float> no2(n3), lat(k.nx * NY), lon(k.nx * NY);
    for (long i = 0; i < n3; ++i) {
        const float ppmv = background[i] / float(k.factor);
        no2[i] = ppmv + scale * ppmv * float((i * 7 + shift) % 11 - 5) / 10.0f;
    }
    for (int i = 0; i < k.nx * NY; ++i) {
        lat[i] = 30.0f + 0.1f * float(i / k.nx) + 0.001f * float(i % k.nx);
        lon[i] = -100.0f + 0.1f * float(i % k.nx) + 0.002f * float(i / k.nx);
    }
    fs::create_directories(root + "/gsi/" + date);
    // The updater reads NO2, XLAT and XLONG alone.
    ASSERT_EQ(casegen::writeanalysis(root + "/gsi/" + date + "/sigf00", k.nx, NY, NZ, no2.data(), lat.data(),
                                     lon.data(), {"PSOL", "PDASH", "TA", "QV"}),
              0);
}

std::string makeupdatercase(const UpdaterCase& k = {})
{
    const std::string root = tempdir("updcase");
    casegen::CaseOptions opt;
    opt.ncol = k.nx;
    opt.nrow = NY;
    opt.nlay = NZ + k.extra;
    opt.resrec = 2;
    opt.resdate = 2020184;
    opt.no2factor = k.factor;
    opt.omit = {"O3", "CO", "ASO4J", "NH3"};  // only to keep the files small
    fs::create_directories(root + "/restart");
    fs::create_directories(root + "/diff");
    const UpdaterPaths p = updaterpaths(root);
    EXPECT_EQ(casegen::writerestart(p.restart, opt), 0);
    const auto background = readslab(p.restart, "NO2", {0, 0, 0, 0}, {1, NZ, NY, size_t(k.nx)});
    writeupdateranalysis(root, DATE1, k, background, 0.2f, 0);
    writeupdateranalysis(root, DATE2, k, background, -0.3f, 3);
    return root;
}

// ---------------------------------------------------------------- the converter's case

// The converter built for a 23 x 17 x 6 grid.
const std::vector<std::string> CYCLE = {"2020070112"};
const char* const FIRSTGUESS = "out/cmaq_d01_2020-07-01_12:00:00";

std::string makeconvertercase()
{
    const std::string root = tempdir("convcase");
    EXPECT_EQ(casegen::writecase(root, smalloptions(), false), 0);
    fs::create_directories(root + "/out");
    return root;
}

// An earlier good first guess of the same name: the new one with NO2 halved.
std::string earlierfirstguess(const std::string& newfile)
{
    const std::string copy = tempdir("earlier") + "/firstguess";
    copyfile(newfile, copy);
    int ncid, varid;
    EXPECT_EQ(nc_open(copy.c_str(), NC_WRITE, &ncid), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(ncid, "NO2", &varid), NC_NOERR);
    std::vector<float> no2 = readvar(newfile, "NO2");
    for (float& v : no2) v *= 0.5f;
    EXPECT_EQ(nc_put_var_float(ncid, varid, no2.data()), NC_NOERR);
    EXPECT_EQ(nc_close(ncid), NC_NOERR);
    const std::string bytes = readbytes(copy);
    EXPECT_NE(bytes, readbytes(newfile));
    return bytes;
}

// ---------------------------------------------------------------- sweeps

// The kill points to try: every call, or an even sample when there are many.
std::vector<long> points(long total, long most)
{
    std::vector<long> n;
    const long stride = total > most ? (total + most - 1) / most : 1;
    for (long at = 1; at <= total; at += stride) n.push_back(at);
    if (n.empty() || n.back() != total) n.push_back(total);
    return n;
}

// A run's output lines with the root of its case shown as <case>.
std::vector<std::string> caselines(const RunResult& r, const std::string& root)
{
    std::vector<std::string> lines = r.lines;
    for (auto& line : lines)
        for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<case>");
    return lines;
}

// A run with a fault reports success when it prints what the uninterrupted run
// printed and ends as it did.
bool reportssuccess(const RunResult& r, const std::string& root, const Calls& clean)
{
    return caselines(r, root) == caselines(clean.run, clean.root) && r.status == clean.run.status &&
           r.err == clean.run.err;
}

// ---------------------------------------------------------------- system calls seen by strace

// One traced system call: its name, its descriptor argument and that
// descriptor's path (strace -y), its quoted path arguments, whether it failed.
struct Syscall {
    std::string name, fdpath;
    int fd = -1;
    std::vector<std::string> paths;
    bool failed = false;
    std::string text;
};

// Runs a program under strace (following children), tracing the given calls;
// `options` go to strace before the program.
std::vector<Syscall> tracecalls(const std::string& program, const std::vector<std::string>& args, const Env& env,
                                const std::string& calls, const std::vector<std::string>& options = {})
{
    EXPECT_TRUE(exists("/usr/bin/strace")) << "strace is missing (Debian package strace)";
    const std::string dir = tempdir("strace");
    std::vector<std::string> all = {"-f", "-y", "-s", "0", "-o", dir + "/trace", "-e", "trace=" + calls};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = run("/usr/bin/strace", all, env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Syscall> seen;
    std::istringstream in(readbytes(dir + "/trace"));
    for (std::string line; std::getline(in, line);) {
        // "<pid>  name(args) = result"
        const size_t name = line.find_first_not_of(' ', line.find(' '));
        const size_t open = line.find('(');
        if (name == std::string::npos || open == std::string::npos || open < name) continue;
        Syscall call;
        call.text = line;
        call.name = line.substr(name, open - name);
        call.failed = contains(line, ") = -1 ");
        const std::string a = line.substr(open + 1);
        if (!a.empty() && std::isdigit((unsigned char)a[0])) {
            call.fd = std::atoi(a.c_str());
            const size_t from = a.find('<');
            if (from != std::string::npos && from < a.find(',')) call.fdpath = a.substr(from + 1, a.find('>', from) - from - 1);
        }
        for (size_t at = a.find('"'); at != std::string::npos; at = a.find('"', at)) {
            const size_t end = a.find('"', at + 1);
            if (end == std::string::npos) break;
            call.paths.push_back(a.substr(at + 1, end - at - 1));
            at = end + 1;
        }
        seen.push_back(call);
    }
    return seen;
}

TEST(FaultHarness, CountsEveryCallThatChangesAFile)
{
    // The library must see every file-changing system call the programs make;
    // one it missed would make every sweep below blind to its faults.
    const std::string upd = copycase(makeupdatercase());
    const std::string conv = makeconvertercase();
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        Env env;
    } runs[] = {{"updater", TAMSEL_EXE, {}, updaterenv(upd, DATE1)},
                {"converter", SMALL_EXE, CYCLE, smallconverterenv(conv)}};
    for (const auto& run : runs) {
        const std::string count = tempdir("harness") + "/count";
        const auto calls = tracecalls(run.program, run.args, run.env,
                                      "open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,"
                                      "sync_file_range,ftruncate,truncate,fallocate,rename,renameat,renameat2,"
                                      "unlink,unlinkat,mkdir,mkdirat,"
                                      // Calls the library does not wrap: one seen here fails the check.
                                      "link,linkat,symlink,symlinkat,rmdir,mknod,mknodat,copy_file_range,sendfile",
                                      {"-E", std::string("LD_PRELOAD=") + FAULTLIB, "-E", "FAULT_COUNT_FILE=" + count});
        long seen = 0;
        std::string listed;
        for (const auto& c : calls) {
            // The library's own record of its count is no call of the program.
            if (contains(c.text, count)) continue;
            bool counts;
            if (c.name == "open" || c.name == "openat")
                counts = contains(c.text, "O_CREAT") || contains(c.text, "O_TRUNC");
            else if (c.name == "creat" || c.name == "truncate" || startswith(c.name, "rename") ||
                     startswith(c.name, "unlink") || startswith(c.name, "mkdir") || startswith(c.name, "link") ||
                     startswith(c.name, "symlink") || c.name == "rmdir" || startswith(c.name, "mknod") ||
                     c.name == "copy_file_range" || c.name == "sendfile")
                counts = true;
            else if (c.name == "fsync" || c.name == "fdatasync")
                counts = c.fd > 2;
            else  // on a descriptor: the standard streams and devices are no files
                counts = c.fd > 2 && !c.fdpath.empty() && !startswith(c.fdpath, "/dev/");
            if (!counts) continue;
            ++seen;
            listed += "  " + c.text.substr(0, 200) + "\n";
        }
        EXPECT_GT(seen, 0) << run.what;
        EXPECT_EQ(readcount(count), seen) << run.what << ": the library counted " << readcount(count)
                                          << " calls, strace saw these:\n" << listed;
    }
}

// Everything found wrong at one fault point.
using Problems = std::vector<std::string>;

std::string report(const Problems& p)
{
    std::string text;
    for (const auto& problem : p) text += "    " + problem + "\n";
    return text;
}

// The uninterrupted updater run on a copy of the case, and what it leaves.
struct UpdaterReference {
    bool made = false;  // the uninterrupted run wrote both files
    std::string templ;  // the case, never run on
    Tree original;      // its files
    Calls clean;
    Tree reference;     // the files after the uninterrupted run
};

const std::string INCNAME = std::string("diff/incno2.") + DATE1;
const std::string RESNAME = "restart/CGRID.nc";
const std::string RECNAME = RESNAME + ".analyses";

UpdaterReference updaterreference(double factor = 1.0)
{
    UpdaterReference u;
    UpdaterCase k;
    k.factor = factor;
    u.templ = makeupdatercase(k);
    u.original = snapshot(u.templ);
    const std::string root = copycase(u.templ);
    u.clean = countcalls(TAMSEL_EXE, {}, updaterenv(root, DATE1), root);
    u.reference = snapshot(root);
    EXPECT_EQ(u.clean.run.status, 0) << u.clean.run.err;
    EXPECT_EQ(findline(u.clean.run.lines, "error"), -1) << lastlines(u.clean.run);
    EXPECT_TRUE(u.reference.count(INCNAME));
    EXPECT_TRUE(u.reference.count(RECNAME)) << "an analysis written leaves no record";
    EXPECT_NE(u.reference[RESNAME], u.original[RESNAME]);
    for (const auto& kv : u.reference)
        EXPECT_FALSE(contains(kv.first, ".partial-") || contains(kv.first, ".no2undo"))
            << "an uninterrupted run leaves " << kv.first;
    u.made = u.clean.run.status == 0 && u.reference.count(INCNAME) && u.reference[RESNAME] != u.original[RESNAME];
    return u;
}

bool sayssomething(const RunResult& r, const std::string& root, const Calls& clean)
{
    return caselines(r, root) != caselines(clean.run, clean.root) || r.err != clean.run.err;
}

// The state an updater run left after a fault. A killed run, or one on a disk
// gone bad, may leave a journal to be rolled back by the next run; otherwise
// the restart is the old one or the new one. A run that met a single write
// error reports success only as the uninterrupted run ends; if it fails it says
// so and leaves every file as it was, but for a whole increment file. The
// increment file is whole or absent under its name in every case.
void judgeupdater(const UpdaterReference& u, const Tree& after, const RunResult& r, const std::string& root,
                  const Mode& mode, Problems& p)
{
    if (after.count(INCNAME) && after.at(INCNAME) != u.reference.at(INCNAME))
        p.push_back(std::string("a broken increment file under its name: ") +
                    samebytes(after.at(INCNAME), u.reference.at(INCNAME)).message());
    if (!killing(mode)) {
        if (reportssuccess(r, root, u.clean)) {
            const std::string d = difference(u.reference, after);
            if (!d.empty()) p.push_back("reported success, but:\n" + d);
            return;
        }
        if (!sayssomething(r, root, u.clean)) p.push_back("failed without a message");
    }
    if (killing(mode) || mode.sticky) {
        const bool journal = after.count(RESNAME + ".no2undo") != 0;
        if (!journal && after.at(RESNAME) != u.original.at(RESNAME) && after.at(RESNAME) != u.reference.at(RESNAME))
            p.push_back("the restart is half written and there is no journal");
        // Without a journal to roll back, the record says what the restart holds.
        const std::string record = after.count(RECNAME) ? after.at(RECNAME) : "";
        if (!journal && record != (after.at(RESNAME) == u.reference.at(RESNAME) ? u.reference.at(RECNAME) : ""))
            p.push_back("the record does not say what the restart holds");
        return;
    }
    Tree expect = u.original;
    if (after.count(INCNAME)) expect[INCNAME] = u.reference.at(INCNAME);
    const std::string d = difference(expect, after);
    if (!d.empty()) p.push_back("failed, and left:\n" + d);
}

// The uninterrupted converter run on its case, and the earlier first guess.
struct ConverterReference {
    bool made = false;  // the uninterrupted run wrote the first guess alone
    std::string root;
    Calls clean;
    Tree reference;       // the output folder after the uninterrupted run
    std::string name;     // the first guess's name in it
    std::string newfile;  // its bytes
    std::string earlier;  // an earlier good first guess of the same name
};

ConverterReference converterreference()
{
    ConverterReference c;
    c.root = makeconvertercase();
    c.clean = countcalls(SMALL_EXE, CYCLE, smallconverterenv(c.root), c.root);
    EXPECT_EQ(c.clean.run.status, 0) << c.clean.run.err;
    c.reference = snapshot(c.root + "/out");
    c.name = fs::path(FIRSTGUESS).filename().string();
    EXPECT_EQ(names(c.reference), "  " + c.name + "\n");
    c.newfile = c.reference[c.name];
    c.made = c.clean.run.status == 0 && c.reference.size() == 1 && !c.newfile.empty();
    c.earlier = earlierfirstguess(c.root + "/" + FIRSTGUESS);
    return c;
}

// The state a converter run left after a fault: the first guess is the
// earlier file or the new one. A run that met a single write error reports
// success only as the uninterrupted run ends; if it fails it says so and
// leaves no file but that one in its folder.
void judgeconverter(const ConverterReference& c, const std::string& earlier, const Tree& after, const RunResult& r,
                    const Mode& mode, Problems& p)
{
    if (!killing(mode)) {
        if (reportssuccess(r, c.root, c.clean)) {
            const std::string d = difference(c.reference, after);
            if (!d.empty()) p.push_back("reported success, but:\n" + d);
            return;
        }
        if (!sayssomething(r, c.root, c.clean)) p.push_back("failed without a message");
    }
    if (killing(mode) || mode.sticky) {
        const std::string now = after.count(c.name) ? after.at(c.name) : "";
        if (now != earlier && now != c.newfile)
            p.push_back(std::string("the first guess is neither the earlier file nor the new one: ") +
                        samebytes(now, c.newfile).message());
        return;
    }
    const std::string d = difference({{c.name, earlier}}, after);
    if (!d.empty() && !difference({{c.name, c.newfile}}, after).empty())
        p.push_back("failed, and left (want the earlier or the new file alone):\n" + d);
}

// One program's sweep: for every mode and fault point a fresh trial, the
// faulted run judged by `afterfault`, then a plain re-run judged by
// `afterrerun` that must reach the reference end state.
struct Sweep {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    const Calls* clean;                               // the uninterrupted run
    const Tree* reference;                            // its end state
    std::function<std::string()> trial;               // a fresh trial; gives its root
    std::function<Env(const std::string&)> env;       // the environment of a run in a root
    std::function<Tree(const std::string&)> state;    // the end state of a root
    std::function<void(const std::string&, const Mode&, const RunResult&, Problems&)> afterfault;
    std::function<void(const std::string&, const RunResult&, Problems&)> afterrerun;
    long most;                                        // the most points per mode
};

// What the way a run ended says is wrong.
void checkend(const RunResult& r, const char* which, bool killed, long at, Problems& p)
{
    if (killed && r.signal == 0)
        p.push_back(std::string(which) + " ended before call " + std::to_string(at));
    else if (r.signal == SIGALRM)
        p.push_back(std::string(which) + " hung");
    else if (r.signal && !(killed && r.signal == SIGKILL))
        p.push_back(std::string(which) + " crashed with signal " + std::to_string(r.signal));
}

void runsweep(const Sweep& s)
{
    std::printf("[ counts   ] %s: %ld calls that change files\n", s.what, s.clean->total());
    for (const Mode& mode : MODES) {
        const std::vector<long> at = points(s.clean->total(), s.most);
        std::string failed;
        long nfailed = 0;
        for (long n : at) {
            const std::string root = s.trial();
            const RunResult r = run(s.program, s.args, withfault(s.env(root), mode, n));
            Problems p;
            checkend(r, "the run", killing(mode), n, p);
            s.afterfault(root, mode, r, p);
            const RunResult again = run(s.program, s.args, s.env(root));
            checkend(again, "the re-run", false, n, p);
            if (again.status != 0) p.push_back("the re-run ended with status " + std::to_string(again.status));
            if (s.afterrerun) s.afterrerun(root, again, p);
            const std::string d = difference(*s.reference, s.state(root));
            if (!d.empty()) p.push_back("the re-run does not reach the uninterrupted end state:\n" + d);
            if (p.empty()) continue;
            ++nfailed;
            failed += std::string("  ") + mode.name + " at " + s.clean->call(n) + "\n" + report(p);
            if (nfailed <= 3) failed += "    faulted run:\n" + lastlines(r) + "    re-run:\n" + lastlines(again);
        }
        std::printf("[ sweep    ] %s, %s: %zu points, %ld fail\n", s.what, mode.name, at.size(), nfailed);
        if (nfailed)
            ADD_FAILURE() << s.what << ", " << mode.name << ": " << nfailed << " of " << at.size()
                          << " fault points fail\n" << failed;
    }
}

TEST(FaultSweep, UpdaterKilledOrFailingAtAnyCallLosesNothing)
{
    // The restart in CMAQ's own unit, and in ppbV, which the write-back and the
    // journal must keep exactly.
    const struct {
        const char* what;
        double factor;
    } units[] = {{"updater, ppmV restart", 1.0}, {"updater, ppbV restart", 1000.0}};
    for (const auto& unit : units) {
        const UpdaterReference u = updaterreference(unit.factor);
        ASSERT_TRUE(u.made) << unit.what;
        Sweep s;
        s.what = unit.what;
        s.program = TAMSEL_EXE;
        s.clean = &u.clean;
        s.reference = &u.reference;
        s.env = [](const std::string& root) { return updaterenv(root, DATE1); };
        // One trial at a time: the one before is removed.
        s.trial = [&, last = std::string()]() mutable {
            if (!last.empty()) fs::remove_all(last);
            return last = copycase(u.templ);
        };
        s.state = snapshot;
        s.most = 1000;
        // A journal left behind is rolled back by the re-run, which says so.
        bool journal = false;
        s.afterfault = [&](const std::string& root, const Mode& mode, const RunResult& r, Problems& p) {
            const Tree after = snapshot(root);
            journal = after.count(RESNAME + ".no2undo") != 0;
            judgeupdater(u, after, r, root, mode, p);
        };
        s.afterrerun = [&](const std::string& root, const RunResult& again, Problems& p) {
            const std::string line =
                "restart file restored from the journal of an interrupted run " + root + "/" + RESNAME + ".no2undo";
            const bool said = findline(again.lines, "restart file restored from the journal") >= 0;
            if (journal && findline(again.lines, line) < 0) p.push_back("the re-run does not print: " + line);
            if (!journal && said) p.push_back("the re-run says it restored a journal that was not there");
        };
        runsweep(s);
    }
}

TEST(FaultSweep, ConverterKilledOrFailingAtAnyCallKeepsTheEarlierFirstGuess)
{
    const ConverterReference c = converterreference();
    ASSERT_TRUE(c.made);
    // Everything but the output folder is input.
    auto inputs = [&] {
        Tree t = snapshot(c.root);
        for (auto it = t.begin(); it != t.end();) it = startswith(it->first, "out") ? t.erase(it) : std::next(it);
        return t;
    };
    const Tree before = inputs();
    Sweep s;
    s.what = "converter";
    s.program = SMALL_EXE;
    s.args = CYCLE;
    s.clean = &c.clean;
    s.reference = &c.reference;
    s.env = smallconverterenv;
    s.state = [](const std::string& root) { return snapshot(root + "/out"); };
    // Each trial starts from the earlier first guess alone in the output folder.
    s.trial = [&] {
        fs::remove_all(c.root + "/out");
        fs::create_directories(c.root + "/out");
        writebytes(c.root + "/" + FIRSTGUESS, c.earlier);
        return c.root;
    };
    // With the earlier file in place the run makes the same calls.
    ASSERT_EQ(countcalls(s.program, s.args, s.env(s.trial()), c.root).total(), c.clean.total());
    s.most = 400;
    s.afterfault = [&](const std::string& root, const Mode& mode, const RunResult& r, Problems& p) {
        judgeconverter(c, c.earlier, s.state(root), r, mode, p);
    };
    runsweep(s);
    EXPECT_EQ(difference(before, inputs()), "") << "the converter changed its inputs";
}

// ---------------------------------------------------------------- two updaters at once

bool waitfor(const std::function<bool()>& done, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

// Whether a started program has ended, leaving it to be collected.
bool exited(int pid)
{
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(TwoUpdaters, OnOneRestartEndAsOneAfterTheOther)
{
    const std::string templ = makeupdatercase();
    const struct {
        const char* what;
        const char* first;
        const char* second;
    } cases[] = {{"same cycle", DATE1, DATE1}, {"two cycles", DATE1, DATE2}};
    for (const auto& c : cases) {
        // The end states of the two serial orders.
        std::vector<Tree> serial;
        for (const auto& order : {std::make_pair(c.first, c.second), std::make_pair(c.second, c.first)}) {
            const std::string root = copycase(templ);
            ASSERT_EQ(run(TAMSEL_EXE, {}, updaterenv(root, order.first)).status, 0);
            ASSERT_EQ(run(TAMSEL_EXE, {}, updaterenv(root, order.second)).status, 0);
            serial.push_back(snapshot(root));
        }

        // The first updater is held in the middle of its writes into the restart.
        const std::string root = copycase(templ);
        const std::string restart = updaterpaths(root).restart;
        const std::string countroot = copycase(templ);
        const Calls calls = countcalls(TAMSEL_EXE, {}, updaterenv(countroot, c.first), countroot);
        std::vector<long> intorestart;
        for (long n = 1; n <= calls.total(); ++n) {
            const std::string& line = calls.log[n - 1];
            if (contains(line, " write") && endswith(line, " <case>/" + RESNAME))
                intorestart.push_back(n);
        }
        ASSERT_FALSE(intorestart.empty()) << "no write into the restart seen";
        const long hold = intorestart[intorestart.size() / 2];

        const std::string ctl = tempdir("hold");
        Env first = updaterenv(root, c.first);
        first["LD_PRELOAD"] = FAULTLIB;
        first["FAULT_MODE"] = "delay";
        first["FAULT_AT"] = std::to_string(hold);
        first["FAULT_RELEASE"] = ctl + "/release";
        first["FAULT_COUNT_FILE"] = ctl + "/count";
        const Started a = startprogram(TAMSEL_EXE, {}, first);
        ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= hold || exited(a.pid); }, 60));
        ASSERT_FALSE(exited(a.pid)) << c.what << ": the first updater ended before call " << hold;

        // The second runs to its end, or until it says it waits for the first.
        const Started b = startprogram(TAMSEL_EXE, {}, updaterenv(root, c.second));
        const bool settled =
            waitfor([&] { return exited(b.pid) || contains(readbytes(b.outpath), "waiting for another update of"); }, 30);
        writebytes(ctl + "/release", "");
        const RunResult ra = finishprogram(a), rb = finishprogram(b);
        EXPECT_TRUE(settled) << c.what << ": the second updater neither ended nor said it waits";
        EXPECT_EQ(ra.status, 0) << c.what << "\n" << lastlines(ra);
        EXPECT_EQ(rb.status, 0) << c.what << "\n" << lastlines(rb);
        const int waiting = findline(rb.lines, "waiting for another update of");
        if (waiting >= 0) EXPECT_EQ(rb.lines[waiting], "waiting for another update of " + restart) << c.what;
        std::printf("[ two      ] %s: the second %s\n", c.what,
                    waiting >= 0 ? "waited for the first" : "did not wait for the first");

        const Tree end = snapshot(root);
        EXPECT_TRUE(end == serial[0] || end == serial[1])
            << c.what << ": the end state is neither serial order.\nAgainst first-then-second:\n"
            << difference(serial[0], end) << "Against second-then-first:\n"
            << difference(serial[1], end) << "first:\n" << lastlines(ra) << "second:\n" << lastlines(rb);
    }
}

// ---------------------------------------------------------------- a journal of another restart

TEST(Journal, OneThatDoesNotMatchItsRestartIsNeverApplied)
{
    // A journal left by a run killed right after putting it in place.
    const std::string templ = makeupdatercase();
    const std::string countroot = copycase(templ);
    const Calls calls = countcalls(TAMSEL_EXE, {}, updaterenv(countroot, DATE1), countroot);
    long placed = -1;
    for (long n = 1; n <= calls.total(); ++n)
        if (contains(calls.log[n - 1], " rename") && endswith(calls.log[n - 1], " <case>/" + RESNAME + ".no2undo"))
            placed = n;
    ASSERT_GT(placed, 0) << "no run puts a journal in place";
    const std::string killed = copycase(templ);
    const RunResult k = run(TAMSEL_EXE, {}, withfault(updaterenv(killed, DATE1), MODES[0], placed + 1));
    ASSERT_EQ(k.signal, SIGKILL);
    const std::string journal = readbytes(killed + "/" + RESNAME + ".no2undo");
    ASSERT_FALSE(journal.empty());

    const struct {
        const char* what;
        UpdaterCase other;
    } cases[] = {{"a restart of another grid", {1.0, NX + 3, 2}},
                 {"a restart of another size", {1.0, NX, 5}},
                 // The next cycle's restart, written under the same name: another file.
                 {"a restart of the same grid and size", {}}};
    for (const auto& c : cases) {
        const std::string root = makeupdatercase(c.other);
        const std::string restart = root + "/" + RESNAME;
        writebytes(restart + ".no2undo", journal);
        const Tree before = snapshot(root);
        const RunResult r = run(TAMSEL_EXE, {}, updaterenv(root, DATE1));
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_GE(findline(r.lines, "journal " + restart + ".no2undo does not match restart file " + restart), 0)
            << c.what << "\n" << lastlines(r);
        EXPECT_EQ(difference(before, snapshot(root)), "") << c.what << ": changed\n" << lastlines(r);
    }
}

// ---------------------------------------------------------------- a full file system

// A small tmpfs mounted for one test, filled up to a given number of free pages.
// Free pages to try for a file of `pages` pages: none, a few, a sample, and
// every count around the file's own size, where the last block is written.
std::vector<long> freepages(long pages)
{
    std::vector<long> free;
    for (long n = 0; n <= pages + 1; ++n)
        if (n <= 2 || n >= pages - 3 || n % std::max(1L, pages / 8) == 0) free.push_back(n);
    return free;
}

class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : dir_(dir)
    {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0777") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Fills the file system, then frees `pages` pages of 4096 bytes.
    void leave(long pages)
    {
        const std::string filler = dir_ + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        long size = 0;
        for (ssize_t got; (got = ::write(fd, block.data(), block.size())) > 0;) size += got;
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(ftruncate(fd, std::max(0L, size - pages * 4096)), 0);
        close(fd);
    }

private:
    std::string dir_, error_;
    bool mounted_ = false;
};

TEST(FullDisk, UpdaterWithAFullIncrementFolderLeavesTheRestartAsItWas)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const long pages = long(u.reference.at(INCNAME).size() + 4095) / 4096;
    std::string failed;
    bool succeeded = false;
    for (long free : freepages(pages)) {
        const std::string root = copycase(u.templ);
        SmallDisk disk(root + "/diff");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << disk.error() << "): full disk not tested";
        disk.leave(free);
        const RunResult r = run(TAMSEL_EXE, {}, updaterenv(root, DATE1));
        Tree after = snapshot(root);
        after.erase("diff/filler");
        Problems p;
        checkend(r, "the run", false, 0, p);
        judgeupdater(u, after, r, root, FULLDISK, p);
        succeeded = succeeded || reportssuccess(r, root, u.clean);
        if (!p.empty()) failed += "  " + std::to_string(free) + " pages free\n" + report(p) + lastlines(r);
    }
    EXPECT_TRUE(failed.empty()) << failed;
    EXPECT_TRUE(succeeded) << "not even " << pages + 1 << " free pages were enough";
}

TEST(FullDisk, ConverterWithAFullOutputFolderKeepsTheEarlierFirstGuess)
{
    const ConverterReference c = converterreference();
    ASSERT_TRUE(c.made);
    // An earlier file of one page, marked by its bytes: replacing it in place
    // frees no more than that page, so a full folder stays full.
    std::string earlier;
    while (earlier.size() < 4096) earlier += "earlier first guess ";
    earlier.resize(4096);
    const long pages = long(c.newfile.size() + 4095) / 4096;
    std::string failed;
    bool succeeded = false;
    for (long free : freepages(pages)) {
        fs::remove_all(c.root + "/out");
        fs::create_directories(c.root + "/out");
        SmallDisk disk(c.root + "/out");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << disk.error() << "): full disk not tested";
        writebytes(c.root + "/" + FIRSTGUESS, earlier);
        disk.leave(free);
        const RunResult r = run(SMALL_EXE, CYCLE, smallconverterenv(c.root));
        Tree after = snapshot(c.root + "/out");
        after.erase("filler");
        Problems p;
        checkend(r, "the run", false, 0, p);
        judgeconverter(c, earlier, after, r, FULLDISK, p);
        succeeded = succeeded || reportssuccess(r, c.root, c.clean);
        if (!p.empty()) failed += "  " + std::to_string(free) + " pages free\n" + report(p) + lastlines(r);
    }
    EXPECT_TRUE(failed.empty()) << failed;
    EXPECT_TRUE(succeeded) << "not even " << pages + 1 << " free pages were enough";
}

// ---------------------------------------------------------------- durability order

// The calls that show when data and names become durable; failed calls changed nothing.
const char* const DURABILITY = "openat,write,pwrite64,fsync,fdatasync,rename,renameat2,unlink,unlinkat";

bool isfsync(const Syscall& c) { return !c.failed && (c.name == "fsync" || c.name == "fdatasync"); }
bool iswrite(const Syscall& c) { return !c.failed && (c.name == "write" || c.name == "pwrite64"); }
bool isrename(const Syscall& c) { return !c.failed && startswith(c.name, "rename"); }
using Pred = std::function<bool(const Syscall&)>;

// Index of the first (or last) call in [from, to) that satisfies the test, or -1.
long firstof(const std::vector<Syscall>& calls, const Pred& test, long from = 0, long to = -1)
{
    if (to < 0) to = long(calls.size());
    for (long i = std::max(0L, from); i < to; ++i)
        if (test(calls[i])) return i;
    return -1;
}

long lastof(const std::vector<Syscall>& calls, const Pred& test, long from = 0, long to = -1)
{
    if (to < 0) to = long(calls.size());
    for (long i = to - 1; i >= std::max(0L, from); --i)
        if (test(calls[i])) return i;
    return -1;
}

Pred renamedto(const std::string& path)
{
    return [path](const Syscall& c) { return isrename(c) && c.paths.size() == 2 && c.paths[1] == path; };
}
Pred fsyncof(const std::string& path)
{
    return [path](const Syscall& c) { return isfsync(c) && c.fdpath == path; };
}
Pred writeinto(const std::string& path)
{
    return [path](const Syscall& c) { return iswrite(c) && c.fdpath == path; };
}

std::string listing(const std::vector<Syscall>& calls)
{
    std::string text;
    for (const auto& c : calls)
        if ((c.name != "openat" || contains(c.text, "O_CREAT")) && (c.fd < 0 || c.fd > 2))
            text += "  " + c.text.substr(0, 220) + "\n";
    return text;
}

// A whole-or-nothing output: written only under its temporary name, made
// durable there, renamed, and its folder made durable after the rename.
// Returns the index of the folder's fsync, or -1.
long checkwholeornothing(const std::vector<Syscall>& calls, const std::string& final, const std::string& folder)
{
    EXPECT_EQ(firstof(calls, writeinto(final)), -1) << "written under its final name: " << final;
    const long rename = lastof(calls, renamedto(final));
    EXPECT_GE(rename, 0) << "never renamed to " << final;
    if (rename < 0) return -1;
    const std::string partial = calls[rename].paths[0];
    const long lastwrite = lastof(calls, writeinto(partial), 0, rename);
    EXPECT_GE(lastwrite, 0) << partial << " never written";
    EXPECT_GE(firstof(calls, fsyncof(partial), lastwrite, rename), 0)
        << partial << " not fsync'ed between its last write and its rename";
    const long dirsync = firstof(calls, fsyncof(folder), rename);
    EXPECT_GE(dirsync, 0) << folder << " not fsync'ed after the rename to " << final;
    return dirsync;
}

TEST(DurableOrder, UpdaterMakesIncrementAndJournalDurableBeforeTheRestartAndTheRestartBeforeDroppingTheJournal)
{
    const std::string root = copycase(makeupdatercase());
    const UpdaterPaths p = updaterpaths(root);
    const auto calls = tracecalls(TAMSEL_EXE, {}, updaterenv(root, DATE1), DURABILITY);
    const long firstwrite = firstof(calls, writeinto(p.restart));
    if (firstwrite < 0) std::printf("%s", listing(calls).c_str());
    ASSERT_GE(firstwrite, 0) << "no write into the restart";

    // The increment file is whole, renamed and its folder durable before the restart is touched.
    const long incsync = checkwholeornothing(calls, p.increment(DATE1), p.diffdir);
    EXPECT_LT(lastof(calls, renamedto(p.increment(DATE1))), firstwrite);
    EXPECT_LT(incsync, firstwrite) << "increment folder made durable only after the restart was touched";

    // So is the journal, beside the restart.
    const long journalsync = checkwholeornothing(calls, p.journal, root + "/restart");
    EXPECT_LT(lastof(calls, renamedto(p.journal)), firstwrite);
    EXPECT_LT(journalsync, firstwrite) << "journal's folder made durable only after the restart was touched";

    // The restart is durable before the journal goes.
    const long lastwrite = lastof(calls, writeinto(p.restart));
    const long drop = firstof(calls, [&](const Syscall& c) {
        return !c.failed && startswith(c.name, "unlink") && !c.paths.empty() && c.paths.back() == p.journal;
    });
    EXPECT_GE(drop, 0) << "the journal is never removed";
    EXPECT_GE(firstof(calls, fsyncof(p.restart), lastwrite, drop), 0)
        << "restart not fsync'ed between its last write and the removal of the journal";
    if (HasFailure()) std::printf("%s", listing(calls).c_str());
}

TEST(DurableOrder, ConverterMakesTheFirstGuessDurableBeforeItsRenameAndTheFolderAfter)
{
    const std::string root = makeconvertercase();
    const auto calls = tracecalls(SMALL_EXE, CYCLE, smallconverterenv(root), DURABILITY);
    checkwholeornothing(calls, root + "/" + FIRSTGUESS, root + "/out");
    if (HasFailure()) std::printf("%s", listing(calls).c_str());
}

// ---------------------------------------------------------------- a restart replaced under its name

// The calls of a clean updater run on a copy of the case that write into the restart.
std::vector<long> writesintorestart(const std::string& templ, const Env& env)
{
    const std::string countroot = copycase(templ);
    Env e = env;
    for (auto& kv : e)
        if (startswith(kv.second, templ)) kv.second = countroot + kv.second.substr(templ.size());
    const Calls calls = countcalls(TAMSEL_EXE, {}, e, countroot);
    std::vector<long> n;
    for (long at = 1; at <= calls.total(); ++at)
        if (contains(calls.log[at - 1], " write") && endswith(calls.log[at - 1], " <case>/" + RESNAME)) n.push_back(at);
    return n;
}

// A run held just before call `at` until `release` exists.
Env heldat(Env env, long at, const std::string& ctl)
{
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_MODE"] = "delay";
    env["FAULT_AT"] = std::to_string(at);
    env["FAULT_RELEASE"] = ctl + "/release";
    env["FAULT_COUNT_FILE"] = ctl + "/count";
    return env;
}

TEST(Journal, NeverPutsOldValuesIntoARestartReplacedDuringTheUpdate)
{
    // The model writes its next restart under the name while an update is
    // in its write-back; the update's read-back then fails on the new file.
    const std::string templ = makeupdatercase();
    const std::string root = copycase(templ);
    const std::string restart = updaterpaths(root).restart;
    const std::vector<long> writes = writesintorestart(templ, updaterenv(templ, DATE1));
    ASSERT_FALSE(writes.empty());
    const std::string ctl = tempdir("hold");
    const Started a = startprogram(TAMSEL_EXE, {}, heldat(updaterenv(root, DATE1), writes.front(), ctl), LIMIT);
    ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= writes.front() || exited(a.pid); }, 60));
    ASSERT_FALSE(exited(a.pid));
    copyfile(templ + "/" + RESNAME, restart + ".next");
    ASSERT_EQ(std::rename((restart + ".next").c_str(), restart.c_str()), 0);
    const std::string next = readbytes(restart);
    writebytes(ctl + "/release", "");
    const RunResult r = finishprogram(a);
    ASSERT_FALSE(r.lines.empty());
    const std::string refusal = "journal " + restart + ".no2undo does not match restart file " + restart +
                                ": the journal was made for another file";
    EXPECT_TRUE(startswith(r.lines.back(), refusal)) << lastlines(r);
    EXPECT_TRUE(readbytes(restart) == next) << "the new restart was changed";
    EXPECT_TRUE(exists(restart + ".no2undo")) << "the journal went";
}

// ---------------------------------------------------------------- the converter beside an update

// The converter's case with an analysis of its restart for DATE1, and an
// increment folder: both programs work on one restart.
std::string makesharedcase()
{
    const std::string root = makeconvertercase();
    const auto no2 = readslab(root + "/" + RESNAME, "NO2", {0, 0, 0, 0}, {1, 6, 17, 23});
    std::vector<float> analysed(no2.size());
    for (size_t i = 0; i < no2.size(); ++i) analysed[i] = no2[i] * (1.0f + 0.05f * float(i % 9));
    fs::create_directories(root + "/gsi/" + DATE1);
    fs::create_directories(root + "/diff");
    EXPECT_EQ(casegen::writeanalysis(root + "/gsi/" + DATE1 + "/sigf00", 23, 17, 6, analysed.data(), nullptr, nullptr),
              0);
    return root;
}

TEST(ConverterBesideAnUpdate, WaitsForTheWriteBackAndRefusesARestartItLeftHalfWritten)
{
    const std::string templ = makesharedcase();
    const std::vector<long> writes = writesintorestart(templ, updaterenv(templ, DATE1));
    ASSERT_FALSE(writes.empty());

    // Held inside its write-back, the updater holds the restart: the converter waits.
    {
        const std::string root = copycase(templ);
        const std::string ctl = tempdir("hold");
        const long hold = writes[writes.size() / 2];
        const Started u = startprogram(TAMSEL_EXE, {}, heldat(updaterenv(root, DATE1), hold, ctl), LIMIT);
        ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= hold || exited(u.pid); }, 60));
        ASSERT_FALSE(exited(u.pid));
        const Started c = startprogram(SMALL_EXE, CYCLE, smallconverterenv(root), LIMIT);
        const bool waiting =
            waitfor([&] { return exited(c.pid) || contains(readbytes(c.outpath), "waiting for an update of"); }, 30);
        writebytes(ctl + "/release", "");
        const RunResult ru = finishprogram(u), rc = finishprogram(c);
        EXPECT_TRUE(waiting);
        EXPECT_GE(findline(rc.lines, "waiting for an update of " + root + "/" + RESNAME), 0) << lastlines(rc);
        EXPECT_EQ(ru.status, 0) << lastlines(ru);
        EXPECT_EQ(rc.status, 0) << lastlines(rc);
        // The first guess holds the analysed field whole: the restart is in ppmV.
        EXPECT_EQ(readvar(root + "/" + FIRSTGUESS, "NO2"),
                  readslab(root + "/" + RESNAME, "NO2", {0, 0, 0, 0}, {1, 6, 17, 23}));
    }

    // Killed inside its write-back, the updater leaves a journal: the
    // converter refuses the restart until an updater has put it back.
    {
        const std::string root = copycase(templ);
        const RunResult k = run(TAMSEL_EXE, {}, withfault(updaterenv(root, DATE1), MODES[0], writes.back()));
        ASSERT_EQ(k.signal, SIGKILL);
        ASSERT_TRUE(exists(root + "/" + RESNAME + ".no2undo"));
        Env env = smallconverterenv(root);
        env["CMAQGSI_STRICT"] = "1";
        const RunResult r = run(SMALL_EXE, CYCLE, env);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back(), "restart file " + root + "/" + RESNAME +
                                      " has the journal of an interrupted update; run the restart updater first");
        EXPECT_FALSE(exists(root + "/" + FIRSTGUESS));
        ASSERT_EQ(run(TAMSEL_EXE, {}, updaterenv(root, DATE1)).status, 0);
        EXPECT_EQ(run(SMALL_EXE, CYCLE, env).status, 0);
        EXPECT_TRUE(exists(root + "/" + FIRSTGUESS));
    }
}

// ---------------------------------------------------------------- file systems as some machines have them

// The names in a folder.
std::vector<std::string> listfolder(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileSystems, WithoutFileLocksNothingRunsUnlessAllowedAndNothingIsLeftBehind)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const std::string convtempl = makeconvertercase();
    const std::string reffirstguess = [&] {
        const std::string root = copycase(convtempl);
        EXPECT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(root)).status, 0);
        return readbytes(root + "/" + FIRSTGUESS);
    }();

    const struct {
        const char* name;
        const char* err;
    } filesystems[] = {{"enolck", "No locks available"},
                       {"enosys", "Function not implemented"},
                       {"eopnotsupp", "Operation not supported"}};
    for (const auto& f : filesystems) {
        SCOPED_TRACE(f.name);
        for (const bool allowed : {false, true}) {
            SCOPED_TRACE(allowed ? "CMAQGSI_NOLOCK=1" : "locks required");
            // The updater.
            const std::string root = copycase(u.templ);
            Env env = updaterenv(root, DATE1);
            env["LD_PRELOAD"] = FAULTLIB;
            env["FAULT_LOCKS"] = f.name;
            env["CMAQGSI_STRICT"] = "1";
            if (allowed) env["CMAQGSI_NOLOCK"] = "1";
            RunResult r = run(TAMSEL_EXE, {}, env);
            if (allowed) {
                EXPECT_EQ(r.status, 0) << lastlines(r);
                EXPECT_EQ(difference(u.reference, snapshot(root)), "");
                EXPECT_TRUE(contains(r.err, "warning: no file locks for")) << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                ASSERT_FALSE(r.lines.empty());
                const std::string restart = root + "/" + RESNAME;
                EXPECT_TRUE(startswith(r.lines.back(), "cannot lock restart file " + restart + ": " + f.err +
                                                           "; the file system offers no file locks; CMAQGSI_NOLOCK=1"))
                    << r.lines.back();
                EXPECT_EQ(difference(u.original, snapshot(root)), "");
            }

            // The converter.
            const std::string croot = copycase(convtempl);
            Env cenv = smallconverterenv(croot);
            cenv["LD_PRELOAD"] = FAULTLIB;
            cenv["FAULT_LOCKS"] = f.name;
            cenv["CMAQGSI_STRICT"] = "1";
            if (allowed) cenv["CMAQGSI_NOLOCK"] = "1";
            r = run(SMALL_EXE, CYCLE, cenv);
            if (allowed) {
                EXPECT_EQ(r.status, 0) << lastlines(r);
                EXPECT_TRUE(readbytes(croot + "/" + FIRSTGUESS) == reffirstguess);
                EXPECT_EQ(listfolder(croot + "/out"), std::vector<std::string>{fs::path(FIRSTGUESS).filename()});
            } else {
                EXPECT_EQ(r.status, 1);
                ASSERT_FALSE(r.lines.empty());
                EXPECT_TRUE(contains(r.lines.back(), std::string(": ") + f.err + "; the file system offers no file locks"))
                    << r.lines.back();
                EXPECT_EQ(listfolder(croot + "/out"), std::vector<std::string>{}) << "left behind";
            }
        }
    }

    // Only the increment's folder without locks: the cause and the file are named, nothing is left.
    {
        const std::string root = copycase(u.templ);
        Env env = updaterenv(root, DATE1);
        env["LD_PRELOAD"] = FAULTLIB;
        env["FAULT_LOCKS"] = "enolck";
        env["FAULT_LOCKS_UNDER"] = root + "/diff/";
        const RunResult r = run(TAMSEL_EXE, {}, env);
        const int said = findline(r.lines, "cannot create " + root + "/" + INCNAME + ": cannot lock " + root + "/" +
                                               INCNAME + ".partial-");
        ASSERT_GE(said, 0) << lastlines(r);
        EXPECT_TRUE(contains(r.lines[said], ": No locks available; the file system offers no file locks"));
        EXPECT_EQ(difference(u.original, snapshot(root)), "");
    }

    // A run killed without locks leaves its partial file; the next run removes it.
    {
        const std::string root = copycase(convtempl);
        Env env = smallconverterenv(root);
        env["LD_PRELOAD"] = FAULTLIB;
        env["FAULT_LOCKS"] = "enolck";
        env["CMAQGSI_NOLOCK"] = "1";
        const Calls calls = countcalls(SMALL_EXE, CYCLE, env, root);
        std::remove((root + "/" + FIRSTGUESS).c_str());
        long rename = -1;
        for (long n = 1; n <= calls.total(); ++n)
            if (contains(calls.log[n - 1], " rename")) rename = n;
        ASSERT_GT(rename, 0);
        Env killed = env;
        killed["FAULT_MODE"] = "kill";
        killed["FAULT_AT"] = std::to_string(rename);  // its partial file made and written, not yet renamed
        ASSERT_EQ(run(SMALL_EXE, CYCLE, killed).signal, SIGKILL);
        const auto left = listfolder(root + "/out");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(contains(left[0], ".partial-")) << left[0];
        EXPECT_EQ(run(SMALL_EXE, CYCLE, env).status, 0);
        EXPECT_EQ(listfolder(root + "/out"), std::vector<std::string>{fs::path(FIRSTGUESS).filename()});
    }
}

TEST(FileSystems, AFolderThatCannotBeSyncedIsNoFailure)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const std::string convtempl = makeconvertercase();
    const std::string croot0 = copycase(convtempl);
    ASSERT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(croot0)).status, 0);
    const std::string reffirstguess = readbytes(croot0 + "/" + FIRSTGUESS);
    for (const char* err : {"einval", "enotsup"}) {
        SCOPED_TRACE(err);
        const std::string root = copycase(u.templ);
        Env env = updaterenv(root, DATE1);
        env["LD_PRELOAD"] = FAULTLIB;
        env["FAULT_DIRSYNC"] = err;
        env["CMAQGSI_STRICT"] = "1";
        RunResult r = run(TAMSEL_EXE, {}, env);
        EXPECT_EQ(r.status, 0) << lastlines(r);
        EXPECT_TRUE(caselines(r, root) == caselines(u.clean.run, u.clean.root)) << lastlines(r);
        EXPECT_EQ(difference(u.reference, snapshot(root)), "");
        const size_t said = r.err.find("cannot sync a folder");
        EXPECT_NE(said, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot sync a folder", said + 1), std::string::npos) << "said more than once: " << r.err;

        const std::string croot = copycase(convtempl);
        Env cenv = smallconverterenv(croot);
        cenv["LD_PRELOAD"] = FAULTLIB;
        cenv["FAULT_DIRSYNC"] = err;
        cenv["CMAQGSI_STRICT"] = "1";
        r = run(SMALL_EXE, CYCLE, cenv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readbytes(croot + "/" + FIRSTGUESS) == reffirstguess);
        EXPECT_TRUE(contains(r.err, "cannot sync a folder")) << r.err;
    }
}

TEST(FileSystems, RunsWithEqualProcessIdsNeverShareAPartialFile)
{
    // Two converters in containers of their own, both pid 1, one output folder.
    const std::string templ = makeconvertercase();
    const std::string root0 = copycase(templ);
    const Calls calls = countcalls(SMALL_EXE, CYCLE, smallconverterenv(root0), root0);
    const std::string reference = readbytes(root0 + "/" + FIRSTGUESS);
    long rename = -1;
    for (long n = 1; n <= calls.total(); ++n)
        if (contains(calls.log[n - 1], " rename")) rename = n;
    ASSERT_GT(rename, 0);

    const std::string root = copycase(templ);
    Env env = smallconverterenv(root);
    env["FAULT_PID"] = "1";
    const std::string ctl = tempdir("hold");
    const Started a = startprogram(SMALL_EXE, CYCLE, heldat(env, rename, ctl), LIMIT);
    ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= rename || exited(a.pid); }, 60));
    ASSERT_FALSE(exited(a.pid));
    env["LD_PRELOAD"] = FAULTLIB;
    const RunResult rb = run(SMALL_EXE, CYCLE, env);
    writebytes(ctl + "/release", "");
    const RunResult ra = finishprogram(a);
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(findline(ra.lines, "error"), -1) << lastlines(ra);
    EXPECT_EQ(findline(rb.lines, "error"), -1) << lastlines(rb);
    EXPECT_TRUE(readbytes(root + "/" + FIRSTGUESS) == reference);
    EXPECT_EQ(listfolder(root + "/out"), std::vector<std::string>{fs::path(FIRSTGUESS).filename()});
}

TEST(FileSystems, AReplacedFileKeepsItsModeAndGroupAndANewOneFollowsTheUmask)
{
    const std::string templ = makeconvertercase();
    const mode_t mask = umask(027);
    const std::string fresh = copycase(templ);
    EXPECT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(fresh)).status, 0);
    struct stat st;
    ASSERT_EQ(stat((fresh + "/" + FIRSTGUESS).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file: 0666 less the umask";

    // An earlier first guess that the group may write, owned by another group where the test may give it one.
    const std::string root = copycase(fresh);
    const std::string file = root + "/" + FIRSTGUESS;
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    const bool root_user = geteuid() == 0;
    if (root_user) ASSERT_EQ(chown(file.c_str(), uid_t(-1), 100), 0);
    EXPECT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(root)).status, 0);
    umask(mask);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    if (root_user) EXPECT_EQ(st.st_gid, 100u);
}

}  // namespace
