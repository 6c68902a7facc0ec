// The fault harness: runs under the preloaded library, the files they leave,
// sweeps of every fault point, and the updater's and converter's cases.

#include "faultharness.h"

#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "casegen.h"

namespace fs = std::filesystem;

namespace faults {

namespace {

// A restart's record of analyses with the time of each line blanked (a run
// redone after a fault writes its line at another time) and the case's
// folder shown as <case>.
std::string untimed(const std::string& record, const std::string& root)
{
    std::istringstream in(record);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<case>");
        // A line a b c becomes a <time> c; with fewer than two blanks there is no time to replace
        // and the line stays as it is.
        const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        out += (b == std::string::npos ? line : line.substr(0, a) + " <time>" + line.substr(b)) + "\n";
    }
    // getline drops the difference between a complete last line and one cut off before its
    // newline; the <cut> mark keeps it visible in comparisons.
    return record.empty() || record.back() == '\n' ? out : out + "<cut>";
}

}  // namespace

// ---------------------------------------------------------------- file trees

Tree snapshot(const std::string& root)
{
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Keys are paths relative to root and values are whole file contents, so trees taken from
        // different case copies can be compared entry by entry.
        const std::string rel = fs::relative(entry.path(), root).string();
        // A FIFO is never read: nobody writes into it.
        tree[rel] = entry.is_directory()      ? "<folder>"
                    : entry.is_regular_file() ? readbytes(entry.path().string())
                                              : "<not a regular file>";
        if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, ".analyses") == 0) tree[rel] = untimed(tree[rel], root);
    }
    return tree;
}

::testing::AssertionResult samebytes(const std::string& got, const std::string& want)
{
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size()
                                         << ", first difference at byte " << at;
}

// An empty result means the trees are equal; the judges rely on that. The first pass finds missing
// and changed entries, the second the ones that want does not have.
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
    // The length test must come first, since s.size() - p.size() is unsigned and would wrap for a
    // shorter s.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string copycase(const std::string& from)
{
    // Trials run on a copy because a faulted run may leave its restart half written, and the
    // template must serve the next trial unchanged.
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

bool killing(const Mode& m) { return std::string(m.fault) == "kill"; }

RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env)
{
    return finishprogram(startprogram(program, args, env, LIMIT));
}

long readcount(const std::string& path)
{
    std::ifstream in(path);
    // Stays -1 when the file is missing or empty, which keeps such a file apart from a count of 0.
    long n = -1;
    in >> n;
    return n;
}

Calls countcalls(const std::string& program, const std::vector<std::string>& args, Env env, const std::string& root)
{
    // Runs the program with the preloaded library counting and logging but sets no fault here. The
    // log gives each call that changes files a line, and its position, counted from 1, is the
    // number at which a sweep later places a fault.
    const std::string dir = tempdir("count");
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_COUNT_FILE"] = dir + "/count";
    env["FAULT_LOG"] = dir + "/log";
    Calls calls;
    calls.run = run(program, args, env);
    calls.root = root;
    std::istringstream log(readbytes(dir + "/log"));
    for (std::string line; std::getline(log, line);) {
        // The root becomes <case> so that logs of runs in different temporary folders read the
        // same. The loop ends because the replacement does not contain root.
        for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<case>");
        calls.log.push_back(line);
    }
    EXPECT_EQ(readcount(dir + "/count"), calls.total()) << "count file and log disagree";
    return calls;
}

// ---------------------------------------------------------------- the updater's case

UpdaterPaths updaterpaths(const std::string& root)
{
    return {root + "/restart/CGRID.nc", root + "/restart/CGRID.nc.no2undo", root + "/diff"};
}

Env updaterenv(const std::string& root, const char* date)
{
    return ::updaterenv({root + "/restart/CGRID.nc", date, root + "/diff", root + "/gsi/"});
}

// The analysis of a date: the background changed by a pattern that differs
// between the two dates.
void writeupdateranalysis(const std::string& root, const char* date, const UpdaterCase& k,
                          const std::vector<float>& background, float scale, int shift)
{
    const long n3 = long(k.nx) * NY * NZ;
    std::vector<float> no2(n3), lat(k.nx * NY), lon(k.nx * NY);
    for (long i = 0; i < n3; ++i) {
        // The restart holds NO2 multiplied by factor, the analysis holds ppmV. The remainder runs
        // from 0 to 10, so the change lies between -scale/2 and +scale/2 of the value: for scale
        // 0.2, cell 0 with shift 0 gets -5/10 * 0.2, a cut of 10 percent.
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

std::string makeupdatercase(const UpdaterCase& k)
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
    if (k.netcdf4) tonetcdf4(p.restart);
    const auto background = readslab(p.restart, "NO2", {0, 0, 0, 0}, {1, NZ, NY, size_t(k.nx)});
    writeupdateranalysis(root, DATE1, k, background, 0.2f, 0);
    writeupdateranalysis(root, DATE2, k, background, -0.3f, 3);
    return root;
}

// ---------------------------------------------------------------- the converter's case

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
    // The halved copy has the same variables and shape as the new file, so a judge must compare
    // contents to tell them apart; the check below makes sure that halving changed something,
    // which it would not if NO2 were zero throughout.
    const std::string bytes = readbytes(copy);
    EXPECT_NE(bytes, readbytes(newfile));
    return bytes;
}

// ---------------------------------------------------------------- sweeps

std::vector<long> points(long total, long most)
{
    std::vector<long> n;
    // Rounds the stride up so that about most points remain, then adds the last call: total 100
    // with most 30 gives stride 4, the points 1, 5, ... 97 and then 100, 26 in all. The extra last
    // point can take the count to most + 1. A total of 0 yields the single point 0.
    const long stride = total > most ? (total + most - 1) / most : 1;
    for (long at = 1; at <= total; at += stride) n.push_back(at);
    if (n.empty() || n.back() != total) n.push_back(total);
    return n;
}

std::vector<std::string> caselines(const RunResult& r, const std::string& root)
{
    std::vector<std::string> lines = r.lines;
    for (auto& line : lines)
        for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<case>");
    return lines;
}

bool reportssuccess(const RunResult& r, const std::string& root, const Calls& clean)
{
    // Success means the same output lines, status and error text as the clean run. Because of
    // that, a run that prints a warning but ends with status 0 does not count as reporting
    // success.
    return caselines(r, root) == caselines(clean.run, clean.root) && r.status == clean.run.status &&
           r.err == clean.run.err;
}

// ---------------------------------------------------------------- system calls seen by strace

std::vector<Syscall> tracecalls(const std::string& program, const std::vector<std::string>& args, const Env& env,
                                const std::string& calls, const std::vector<std::string>& options)
{
    EXPECT_TRUE(exists("/usr/bin/strace")) << "strace is missing (Debian package strace)";
    const std::string dir = tempdir("strace");
    // -y prints the path behind a descriptor, as in 3</tmp/x>, which the parser turns into fdpath.
    // -s 0 drops the data of writes from the trace, while strace still prints file names in full,
    // so rename keeps its two paths.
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
        // For fsync(3</tmp/x>) = 0 this gives fd 3 and fdpath /tmp/x. The < must come before the
        // first comma, otherwise it belongs to a later argument.
        const std::string a = line.substr(open + 1);
        if (!a.empty() && std::isdigit((unsigned char)a[0])) {
            call.fd = std::atoi(a.c_str());
            const size_t from = a.find('<');
            if (from != std::string::npos && from < a.find(','))
                call.fdpath = a.substr(from + 1, a.find('>', from) - from - 1);
        }
        // Collects the quoted arguments in order, so for a rename paths[0] is the old name and
        // paths[1] the new one; renamedto and checkwholeornothing depend on that.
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

std::string report(const Problems& p)
{
    std::string text;
    for (const auto& problem : p) text += "    " + problem + "\n";
    return text;
}

UpdaterReference updaterreference(double factor, bool netcdf4)
{
    UpdaterReference u;
    UpdaterCase k;
    k.factor = factor;
    k.netcdf4 = netcdf4;
    // The template itself is not run on here: the clean run works in a copy, so original keeps the
    // state before the update and reference the state after it.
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
    // The exit status does not count: a run that fails with the clean run's output has told the
    // user nothing.
    return caselines(r, root) != caselines(clean.run, clean.root) || r.err != clean.run.err;
}

void judgeupdater(const UpdaterReference& u, const Tree& after, const RunResult& r, const std::string& root,
                  const Mode& mode, Problems& p)
{
    // This must hold in every mode, a kill included: the increment file is either absent or
    // complete.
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
    // After a kill, or while the fault persists, the program cannot be expected to clean up, so a
    // journal or partial files may stay. What must hold is that nothing is left ambiguous: without
    // a journal the restart is wholly old or wholly new, and the record lists the analysis exactly
    // when it is new.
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
    // A single fault leaves the program able to undo its work, so the folder must be back at the
    // original; a complete increment file may remain, because its contents were checked above.
    Tree expect = u.original;
    if (after.count(INCNAME)) expect[INCNAME] = u.reference.at(INCNAME);
    const std::string d = difference(expect, after);
    if (!d.empty()) p.push_back("failed, and left:\n" + d);
}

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
        // A missing file reads as empty text, so it matches an empty earlier, the case where no
        // first guess existed before.
        const std::string now = after.count(c.name) ? after.at(c.name) : "";
        if (now != earlier && now != c.newfile)
            p.push_back(std::string("the first guess is neither the earlier file nor the new one: ") +
                        samebytes(now, c.newfile).message());
        return;
    }
    // After a single fault either whole file is accepted, since the failure may come after the new
    // one took its name; but it must be alone, so a leftover partial file shows up as extra in
    // both comparisons.
    const std::string d = difference({{c.name, earlier}}, after);
    if (!d.empty() && !difference({{c.name, c.newfile}}, after).empty())
        p.push_back("failed, and left (want the earlier or the new file alone):\n" + d);
}

void checkend(const RunResult& r, const char* which, bool killed, long at, Problems& p)
{
    // A kill run that ends without a signal never reached the call it was to die at, so nothing
    // was tested at that point. SIGKILL is expected in a kill run and counts as a crash otherwise.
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
        if (s.killonly && !killing(mode)) continue;
        const std::vector<long> at = points(s.clean->total(), s.most);
        std::string failed;
        long nfailed = 0;
        for (long n : at) {
            const std::string root = s.trial();
            // The fault is set for the first run alone. afterfault has to judge its leftovers
            // before the re-run, which has no fault set, changes the files again; the re-run must
            // then reach the reference state.
            const RunResult r = run(s.program, s.args, withfault(s.env(root), mode.fault, n, mode.sticky));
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
                          << " fault points fail\n"
                          << failed;
    }
}
// ---------------------------------------------------------------- runs held and waited for

bool waitfor(const std::function<bool()>& done, int seconds)
{
    // Asks every 10 ms, 100 times for each second; time spent in done itself comes on top.
    for (int i = 0; i < seconds * 100; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

bool exited(int pid)
{
    siginfo_t info;
    // WNOWAIT leaves the child unreaped, so a later wait for its status still works. With WNOHANG
    // waitid also returns 0 when the child is still running, and si_pid, cleared beforehand, is
    // what tells the two apart.
    info.si_pid = 0;
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// ---------------------------------------------------------------- a full file system

std::vector<long> freepages(long pages)
{
    std::vector<long> free;
    // Covers the counts near none and near pages densely and a few in between: for pages = 40
    // these are 0, 1, 2, then 5 to 35 in steps of 5, then 37 to 41. max keeps the divisor at 1 for
    // fewer than 8 pages, where pages / 8 would be 0.
    for (long n = 0; n <= pages + 1; ++n)
        if (n <= 2 || n >= pages - 3 || n % std::max(1L, pages / 8) == 0) free.push_back(n);
    return free;
}

SmallDisk::SmallDisk(const std::string& dir) : dir_(dir)
{
    // Mounting needs privileges the test may lack, so a failure is recorded in mounted_ and error_
    // rather than reported here; errno must be read before another call can change it.
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0777") == 0;
    if (!mounted_) error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk()
{
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::leave(long pages)
{
    const std::string filler = dir_ + "/filler";
    // O_TRUNC empties the filler of an earlier call, so the free space is set afresh each time.
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'f');
    long size = 0;
    // Writes until the disk refuses, then cuts the filler back by pages * 4096 bytes: leave(3)
    // after 500 written blocks keeps 497 and frees three. If fewer pages were written than asked
    // for, max stops at an empty filler.
    for (ssize_t got; (got = ::write(fd, block.data(), block.size())) > 0;) size += got;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fd, std::max(0L, size - pages * 4096)), 0);
    close(fd);
}

// ---------------------------------------------------------------- durability order

bool isfsync(const Syscall& c) { return !c.failed && (c.name == "fsync" || c.name == "fdatasync"); }
bool iswrite(const Syscall& c) { return !c.failed && (c.name == "write" || c.name == "pwrite64"); }
// The prefix also covers renameat and renameat2, which strace shows under their own names.
bool isrename(const Syscall& c) { return !c.failed && startswith(c.name, "rename"); }

long firstof(const std::vector<Syscall>& calls, const Pred& test, long from, long to)
{
    // The range is from up to but not including to; a negative to means the end, and a negative
    // from counts as 0, so the -1 of a failed search can be passed on as from.
    if (to < 0) to = long(calls.size());
    for (long i = std::max(0L, from); i < to; ++i)
        if (test(calls[i])) return i;
    return -1;
}

long lastof(const std::vector<Syscall>& calls, const Pred& test, long from, long to)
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

long checkwholeornothing(const std::vector<Syscall>& calls, const std::string& final, const std::string& folder)
{
    EXPECT_EQ(firstof(calls, writeinto(final)), -1) << "written under its final name: " << final;
    const long rename = lastof(calls, renamedto(final));
    EXPECT_GE(rename, 0) << "never renamed to " << final;
    if (rename < 0) return -1;
    const std::string partial = calls[rename].paths[0];
    const long lastwrite = lastof(calls, writeinto(partial), 0, rename);
    EXPECT_GE(lastwrite, 0) << partial << " never written";
    // Without this fsync a power loss after the rename could leave a file under the final name
    // whose data never reached the disk.
    EXPECT_GE(firstof(calls, fsyncof(partial), lastwrite, rename), 0)
        << partial << " not fsync'ed between its last write and its rename";
    // The rename itself is durable once the folder is synced. The index of that sync is returned,
    // or -1, so a caller can check that later steps come after it.
    const long dirsync = firstof(calls, fsyncof(folder), rename);
    EXPECT_GE(dirsync, 0) << folder << " not fsync'ed after the rename to " << final;
    return dirsync;
}

// ---------------------------------------------------------------- held in the write-back

std::vector<long> writesintorestart(const std::string& templ, const Env& env)
{
    const std::string countroot = copycase(templ);
    // Values that begin with the template's path are moved to the copy, otherwise the counting run
    // would update the template itself.
    Env e = env;
    for (auto& kv : e)
        if (startswith(kv.second, templ)) kv.second = countroot + kv.second.substr(templ.size());
    const Calls calls = countcalls(TAMSEL_EXE, {}, e, countroot);
    std::vector<long> n;
    for (long at = 1; at <= calls.total(); ++at)
        // write and the positioned writes (pwrite64: HDF5, for a netCDF-4 restart).
        if ((contains(calls.log[at - 1], " write") || contains(calls.log[at - 1], " pwrite")) &&
            endswith(calls.log[at - 1], " <case>/" + RESNAME))
            n.push_back(at);
    return n;
}

Env heldat(Env env, long at, const std::string& ctl)
{
    // at is a call number such as writesintorestart returns. The count file lies in ctl, where
    // readcount can read how many calls the held run has made.
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_MODE"] = "delay";
    env["FAULT_AT"] = std::to_string(at);
    env["FAULT_RELEASE"] = ctl + "/release";
    env["FAULT_COUNT_FILE"] = ctl + "/count";
    return env;
}

// ---------------------------------------------------------------- the converter beside an update

std::string makesharedcase()
{
    const std::string root = makeconvertercase();
    const auto no2 = readslab(root + "/" + RESNAME, "NO2", {0, 0, 0, 0}, {1, 6, 17, 23});
    std::vector<float> analysed(no2.size());
    // Factors run from 1.0 to 1.4 with i % 9, so eight cells in nine get a new value wherever NO2
    // is not zero, and the update has something to write.
    for (size_t i = 0; i < no2.size(); ++i) analysed[i] = no2[i] * (1.0f + 0.05f * float(i % 9));
    fs::create_directories(root + "/gsi/" + DATE1);
    fs::create_directories(root + "/diff");
    EXPECT_EQ(casegen::writeanalysis(root + "/gsi/" + DATE1 + "/sigf00", 23, 17, 6, analysed.data(), nullptr, nullptr),
              0);
    return root;
}

// ---------------------------------------------------------------- folders

std::vector<std::string> listfolder(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace faults
