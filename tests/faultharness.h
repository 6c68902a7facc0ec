#pragma once
// Crash tests as a harness: the preloaded library (faultinject) counts every
// call of a run that changes a file, and kills the program just before the
// N-th, makes it fail or holds it there. Here: the file trees a run leaves,
// the counted calls of a clean run, the sweep of every fault point with the
// plain re-run that must reach the files of an uninterrupted run, system calls
// seen by strace, a file system that fills up, and the updater's and the
// converter's cases with the checks of the state a fault leaves.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace faults {

// ---------------------------------------------------------------- file trees

// Every file and folder under a root, by relative path: a file's bytes, a
// folder as "<folder>". A restart's record of analyses is kept with the time
// of each line blanked (a run redone after a fault writes its line at another
// time) and the case's folder shown as <case>; anything else that is no
// regular file as "<not a regular file>".
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root);

// Equal bytes; otherwise their sizes and the first byte that differs, not the bytes.
::testing::AssertionResult samebytes(const std::string& got, const std::string& want);

// What sets two trees apart, one line per path; empty when they are equal.
std::string difference(const Tree& want, const Tree& got);

// The paths of a tree, one line each.
std::string names(const Tree& tree);

// The names in a folder, sorted.
std::vector<std::string> listfolder(const std::string& dir);

bool contains(const std::string& text, const std::string& part);
bool startswith(const std::string& s, const std::string& p);
bool endswith(const std::string& s, const std::string& p);

// A fresh copy of a case.
std::string copycase(const std::string& from);

// The last lines a run printed, its standard error and how it ended, for a failure message.
std::string lastlines(const RunResult& r);

// ---------------------------------------------------------------- the preloaded library

// How a fault point is hit: the program is killed just before the call, or
// the call fails; with `sticky` every later call fails too (a disk gone bad).
struct Mode {
    const char* name;
    const char* fault;  // FAULT_MODE
    bool sticky;
};
inline const Mode MODES[] = {{"kill", "kill", false},
                             {"enospc", "enospc", false},
                             {"eio", "eio", false},
                             {"eio from then on", "eio", true}};
// A file system that fills up fails each write alike, but frees what is removed.
inline const Mode FULLDISK = {"full disk", "", false};

bool killing(const Mode& m);

// Every run here is ended if it takes longer than this: a program waiting for
// a lock that nobody holds any more must fail the test, not hang it.
const unsigned LIMIT = 120;

RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env);

// The number in a count file the library keeps, or -1.
long readcount(const std::string& path);

// The counted calls of a clean run: their number and one line for each
// ("<n> <call> <path>", the case's root shown as <case>), to name the call a
// failing N stands for.
struct Calls {
    RunResult run;
    std::string root;
    std::vector<std::string> log;
    long total() const { return long(log.size()); }
    std::string call(long n) const { return n >= 1 && n <= total() ? log[size_t(n - 1)] : "call " + std::to_string(n); }
};

Calls countcalls(const std::string& program, const std::vector<std::string>& args, Env env, const std::string& root);

// A run held just before its call `at` until ctl/release exists; the library
// keeps its count in ctl/count.
Env heldat(Env env, long at, const std::string& ctl);

// Waits up to `seconds` for `done`.
bool waitfor(const std::function<bool()>& done, int seconds);

// Whether a started program has ended, leaving it to be collected.
bool exited(int pid);

// ---------------------------------------------------------------- the updater's case

// The analysis grid; the restart has more layers, a second time step and a
// second species, which must never change. The NO2 slab (573 KB) is larger
// than the buffer netCDF writes the restart with, so a write-back takes more
// than one write and can be cut in the middle.
const int NX = 80, NY = 64, NZ = 28;
inline const char* const DATE1 = "2020070112";
inline const char* const DATE2 = "2020070118";

// Case layout: restart/CGRID.nc, gsi/<date>/sigf00 for both dates, diff/.
struct UpdaterPaths {
    std::string restart, journal, diffdir;
    std::string increment(const char* date) const { return diffdir + "/incno2." + date; }
};

UpdaterPaths updaterpaths(const std::string& root);

// The first edition's environment on the case under root.
Env updaterenv(const std::string& root, const char* date);

// An updater case: the restart's NO2 is ppmV times `factor` (1: ppmV, CMAQ's
// own unit; 1000: ppbV); the analysis grid is nx by NY by NZ, and the restart
// has `extra` layers more; with `netcdf4` the restart is stored as
// netCDF-4 (HDF5), whose data lie at offsets that are no multiple of 4.
struct UpdaterCase {
    double factor = 1.0;
    int nx = NX;
    int extra = 2;
    bool netcdf4 = false;
};

std::string makeupdatercase(const UpdaterCase& k = {});

// The case's files, relative to its root.
inline const std::string INCNAME = std::string("diff/incno2.") + DATE1;
inline const std::string RESNAME = "restart/CGRID.nc";
inline const std::string RECNAME = RESNAME + ".analyses";

// The calls of a clean updater run on a copy of the case that write into the restart.
std::vector<long> writesintorestart(const std::string& templ, const Env& env);

// ---------------------------------------------------------------- the converter's case

// The converter built for a 23 x 17 x 6 grid.
inline const std::vector<std::string> CYCLE = {"2020070112"};
inline const char* const FIRSTGUESS = "out/cmaq_d01_2020-07-01_12:00:00";

std::string makeconvertercase();

// The converter's case with an analysis of its restart for DATE1, and an
// increment folder: both programs work on one restart.
std::string makesharedcase();

// ---------------------------------------------------------------- sweeps

// The kill points to try: every call, or an even sample when there are many.
std::vector<long> points(long total, long most);

// A run's output lines with the root of its case shown as <case>.
std::vector<std::string> caselines(const RunResult& r, const std::string& root);

// A run with a fault reports success when it prints what the uninterrupted run
// printed and ends as it did.
bool reportssuccess(const RunResult& r, const std::string& root, const Calls& clean);

// Everything found wrong at one fault point.
using Problems = std::vector<std::string>;

std::string report(const Problems& p);

// What the way a run ended says is wrong.
void checkend(const RunResult& r, const char* which, bool killed, long at, Problems& p);

// The uninterrupted updater run on a copy of the case, and what it leaves.
struct UpdaterReference {
    bool made = false;  // the uninterrupted run wrote both files
    std::string templ;  // the case, never run on
    Tree original;      // its files
    Calls clean;
    Tree reference;  // the files after the uninterrupted run
};

UpdaterReference updaterreference(double factor = 1.0, bool netcdf4 = false);

// The state an updater run left after a fault. A killed run, or one on a disk
// gone bad, may leave a journal to be rolled back by the next run; otherwise
// the restart is the old one or the new one. A run that met a single write
// error reports success only as the uninterrupted run ends; if it fails it says
// so and leaves every file as it was, but for a whole increment file. The
// increment file is whole or absent under its name in every case.
void judgeupdater(const UpdaterReference& u, const Tree& after, const RunResult& r, const std::string& root,
                  const Mode& mode, Problems& p);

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

ConverterReference converterreference();

// The state a converter run left after a fault: the first guess is the
// earlier file or the new one. A run that met a single write error reports
// success only as the uninterrupted run ends; if it fails it says so and
// leaves no file but that one in its folder.
void judgeconverter(const ConverterReference& c, const std::string& earlier, const Tree& after, const RunResult& r,
                    const Mode& mode, Problems& p);

// One program's sweep: for every mode and fault point a fresh trial, the
// faulted run judged by `afterfault`, then a plain re-run judged by
// `afterrerun` that must reach the reference end state.
struct Sweep {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    const Calls* clean;                             // the uninterrupted run
    const Tree* reference;                          // its end state
    std::function<std::string()> trial;             // a fresh trial; gives its root
    std::function<Env(const std::string&)> env;     // the environment of a run in a root
    std::function<Tree(const std::string&)> state;  // the end state of a root
    std::function<void(const std::string&, const Mode&, const RunResult&, Problems&)> afterfault;
    std::function<void(const std::string&, const RunResult&, Problems&)> afterrerun;
    long most;              // the most points per mode
    bool killonly = false;  // only kills (and so the power losses they stand for), no failing calls
};

void runsweep(const Sweep& s);

// ---------------------------------------------------------------- a full file system

// Free pages to try for a file of `pages` pages: none, a few, a sample, and
// every count around the file's own size, where the last block is written.
std::vector<long> freepages(long pages);

// A small tmpfs mounted for one test, filled up to a given number of free pages.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir);
    ~SmallDisk();
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Fills the file system, then frees `pages` pages of 4096 bytes.
    void leave(long pages);

private:
    std::string dir_, error_;
    bool mounted_ = false;
};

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
                                const std::string& calls, const std::vector<std::string>& options = {});

// The calls that show when data and names become durable; failed calls changed nothing.
inline const char* const DURABILITY = "openat,write,pwrite64,fsync,fdatasync,rename,renameat2,unlink,unlinkat";

using Pred = std::function<bool(const Syscall&)>;

// Index of the first (or last) call in [from, to) that satisfies the test, or -1.
long firstof(const std::vector<Syscall>& calls, const Pred& test, long from = 0, long to = -1);
long lastof(const std::vector<Syscall>& calls, const Pred& test, long from = 0, long to = -1);

Pred renamedto(const std::string& path);
Pred fsyncof(const std::string& path);
Pred writeinto(const std::string& path);

// The traced calls on files, one line each, for a failure message.
std::string listing(const std::vector<Syscall>& calls);

// A whole-or-nothing output: written only under its temporary name, made
// durable there, renamed, and its folder made durable after the rename.
// Returns the index of the folder's fsync, or -1.
long checkwholeornothing(const std::vector<Syscall>& calls, const std::string& final, const std::string& folder);

}  // namespace faults
