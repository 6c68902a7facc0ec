/*
 * Launches the programs under test with a chosen environment, collects what they print and the way
 * they ended, and gives tests helpers for files, netCDF variables and printed lines. A launch goes
 * through startprogram and then finishprogram, with the output passing through two files in a
 * fresh directory that the second call deletes, so a Started is finished once. Directories come
 * from tempdir, which makes one base per process on first use; a global test environment removes
 * it at the end. sharedcase builds on tempdir or, when a shared folder is named, on a file lock
 * and a mark. The netCDF readers open the file anew on each call and report a failed open or
 * look-up as std::runtime_error.
 */
#include "support.h"

#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines, so check for that before taking lines.back().
std::vector<std::string> splitlines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void check(int status, const std::string& what)
{
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

}  // namespace

Started startprogram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, unsigned limit, const Launch& launch)
{
    const std::string dir = tempdir("run");
    Started run;
    run.outpath = dir + "/stdout";
    run.errpath = dir + "/stderr";
    // These two vectors own the characters that argv and envp point into. Pointers are taken only
    // once a vector is complete, because a later push_back could move its strings and leave them
    // dangling.
    std::vector<std::string> argstore{program};
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<std::string> envstore{"PATH=/usr/bin:/bin"};
    for (const auto& kv : env) envstore.push_back(kv.first + "=" + kv.second);
    std::vector<char*> argv, envp;
    for (auto& a : argstore) argv.push_back(a.data());
    // execve finds the end of each list by its null pointer.
    argv.push_back(nullptr);
    for (auto& e : envstore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Empties the stdio buffers so that the child does not start with a copy of unwritten output.
    std::fflush(nullptr);
    run.pid = fork();
    // The child leaves this block only through execve or _exit, so it never returns into the test
    // framework.
    if (run.pid == 0) {
        const int out = open(run.outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(run.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        // With the read end closed, the program's first write to standard output meets a broken
        // pipe. The default SIGPIPE action is put back because an ignored signal stays ignored
        // across execve. The stdout file already exists and stays empty, so finishprogram reads it
        // as usual.
        if (launch.readergone) {
            int pipefd[2];
            if (pipe(pipefd) != 0) _exit(126);
            close(pipefd[0]);
            dup2(pipefd[1], 1);
            close(pipefd[1]);
            signal(SIGPIPE, SIG_DFL);
        }
        // Closing comes after the redirections: open and pipe take the lowest free descriptor, and
        // could otherwise land on the ones meant to be closed.
        for (int fd = 0; fd < 3; ++fd)
            if (launch.closed[fd]) close(fd);
        if (limit) alarm(limit);  // kept across execve
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; finishprogram then reports status 127. _exit skips the
        // exit handlers inherited from the test process.
        _exit(127);
    }
    return run;
}

RunResult finishprogram(const Started& run)
{
    int wstatus = 0;
    // The output files are read only after the process has ended. An exit with 3 gives status 3
    // and signal 0; a kill by SIGKILL gives status -1 and signal 9.
    waitpid(run.pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.out = readbytes(run.outpath);
    r.err = readbytes(run.errpath);
    r.lines = splitlines(r.out);
    std::remove(run.outpath.c_str());
    std::remove(run.errpath.c_str());
    // Cuts "/stdout" off the path to get the run's directory; rmdir removes it only when it is
    // empty, hence after both files.
    rmdir(run.outpath.substr(0, run.outpath.rfind('/')).c_str());
    return r;
}

RunResult runprogram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env)
{
    return finishprogram(startprogram(program, args, env));
}

namespace {

// Every temporary directory of a test process lies under one base, removed
// when the tests end: the generated cases are large.
std::string& tempbase()
{
    // Built on the first call, so it is ready even during static initialisation. Empty means that
    // no base has been made yet.
    static std::string base;
    return base;
}

class TempCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        // KEEP_TEST_FILES keeps the files whatever its value, even an empty one.
        if (!tempbase().empty() && !std::getenv("KEEP_TEST_FILES")) std::filesystem::remove_all(tempbase());
    }
};

// The initialiser registers the environment before main runs; googletest owns the object and
// deletes it.
const testing::Environment* const cleanup = testing::AddGlobalTestEnvironment(new TempCleanup);

}  // namespace

std::string tempdir(const std::string& tag)
{
    if (tempbase().empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/cmaqgsi-test-XXXXXX";
        // mkdtemp replaces the six X in place, so the string holds the real name afterwards. The
        // base is recorded only once the directory exists.
        if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary directory");
        tempbase() = templ;
    }
    std::string templ = tempbase() + "/" + tag + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary directory");
    return templ;
}

// An apostrophe is dropped without starting a new word, while other punctuation starts one:
// "killed run's journal" gives KilledRunsJournal. Names differing only in punctuation would
// collide, and googletest needs them distinct within a suite.
std::string casename(const std::string& what)
{
    std::string name;
    bool start = true;
    for (const char ch : what) {
        // isalnum and toupper are undefined for negative values, which a plain char may hold.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c)) {
            name += start ? char(std::toupper(c)) : ch;
            start = false;
        } else if (ch != '\'') {
            start = true;
        }
    }
    return name;
}

void saverun(const RunResult& r, const std::string& dir)
{
    std::filesystem::create_directories(dir);
    writebytes(dir + "/status", std::to_string(r.status) + " " + std::to_string(r.signal));
    writebytes(dir + "/stdout", r.out);
    writebytes(dir + "/stderr", r.err);
}

// The lines are not stored but split again from the output. A missing status file leaves the
// defaults, -1 and 0.
RunResult loadrun(const std::string& dir)
{
    RunResult r;
    std::istringstream(readbytes(dir + "/status")) >> r.status >> r.signal;
    r.out = readbytes(dir + "/stdout");
    r.err = readbytes(dir + "/stderr");
    r.lines = splitlines(r.out);
    return r;
}

std::string sharedcase(const std::string& key, const std::function<void(const std::string&)>& make)
{
    const char* base = std::getenv("CMAQGSI_SHARED_CASES");
    if (!base || !*base) {
        // A directory is entered only after `make` returns, so if it throws, the next call with
        // the key starts again in a new directory.
        static std::map<std::string, std::string> made;
        const auto it = made.find(key);
        if (it != made.end()) return it->second;
        const std::string dir = tempdir(key);
        make(dir);
        return made[key] = dir;
    }
    // The mark is written last: a case with its mark is whole.
    const std::string dir = std::string(base) + "/" + key;
    const std::string mark = dir + "/.whole";
    if (exists(mark)) return dir;
    std::filesystem::create_directories(base);
    // The lock file lies beside the case's folder, not in it, because remove_all below would
    // delete it.
    const std::string lockpath = dir + ".lock";
    const int lock = open(lockpath.c_str(), O_RDWR | O_CREAT, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockpath);
    // Looked up again under the lock: another process may have finished the case while this one
    // waited.
    if (!exists(mark)) {
        // What a test ended half way through making is made again.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        make(dir);
        // A failed ASSERT inside `make` merely returns, so the test's failure state is checked
        // too. Without the mark, the next caller makes the case again.
        if (!::testing::Test::HasFailure()) writebytes(mark, "");
    }
    close(lock);
    return dir;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; copyfile
// throws instead.
std::string readbytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writebytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

casegen::CaseOptions smalloptions()
{
    casegen::CaseOptions opt;
    opt.ncol = 23;
    opt.nrow = 17;
    opt.nlay = 6;
    opt.hours = {11, 12, 13};
    return opt;
}

Env converterenv(const ConverterSetting& s)
{
    return {{"METFILEDATE", s.metfiledate},     {"GSIOUT", s.out},
            {"METDIR", s.caseroot + "/met"},    {"ITIME", s.itime},
            {"PATHGRID", s.caseroot + "/grid"}, {"CMAQRESTART", s.caseroot + "/restart/CGRID.nc"}};
}

Env smallconverterenv(const std::string& root) { return converterenv({root, root + "/out"}); }

Env updaterenv(const UpdaterSetting& s)
{
    Env env = {{"CMAQRESTART", s.restart}, {"GSIDATE", s.date}, {"CMAQGSIDIFFDIR", s.diffdir}};
    if (!s.gsidir.empty()) env["GSIDIR"] = s.gsidir;
    if (!s.gsiout.empty()) env["GSIOUT"] = s.gsiout;
    return env;
}

// Works on its own copy, so the caller's environment stays as it was. Unsetting a name that is
// absent does nothing.
Env changed(Env env, const Env& change)
{
    for (const auto& kv : change) {
        if (kv.second.empty())
            env.erase(kv.first);
        else
            env[kv.first] = kv.second;
    }
    return env;
}

Env withfault(Env env, const std::string& mode, long at, bool sticky)
{
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_MODE"] = mode;
    env["FAULT_AT"] = std::to_string(at);
    if (sticky) env["FAULT_STICKY"] = "1";
    return env;
}

void copyfile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + from);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// stat follows links, so a link to a missing file counts as absent, and a directory counts as
// present.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ncheader(const std::string& path)
{
    // The tool must be there: a missing ncdump fails the test instead of skipping it.
    if (!exists("/usr/bin/ncdump")) throw std::runtime_error("ncdump is missing (Debian package netcdf-bin)");
    // Standard error joins the output so that the exception below can quote the tool's message.
    const std::string cmd = "/usr/bin/ncdump -h '" + path + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, got);
    if (pclose(pipe) != 0) throw std::runtime_error("ncdump failed: " + text);
    // If there is no newline, npos + 1 wraps to 0 and the whole text is returned.
    return text.substr(text.find('\n') + 1);
}

void tonetcdf4(const std::string& path, const std::string& options)
{
    // The tool must be there: a missing nccopy fails the test instead of skipping it.
    if (!exists("/usr/bin/nccopy")) throw std::runtime_error("nccopy is missing (Debian package netcdf-bin)");
    // The copy is made beside the original, so the rename stays within one file system and
    // replaces it in one step, only after nccopy has succeeded.
    const std::string copy = path + ".nc4";
    const std::string cmd = "/usr/bin/nccopy -k nc4 " + options + " '" + path + "' '" + copy + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, got);
    if (pclose(pipe) != 0) throw std::runtime_error("nccopy failed: " + text);
    if (std::rename(copy.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + copy);
}

std::vector<float> readslab(const std::string& path, const std::string& var, const std::vector<size_t>& start,
                            const std::vector<size_t>& count)
{
    int ncid, varid;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "open " + path);
    check(nc_inq_varid(ncid, var.c_str(), &varid), "variable " + var + " of " + path);
    // `start` and `count` need one entry per dimension of the variable. Values come back flat with
    // the last dimension fastest: a count of {1, 4, 5, 7} gives 140 values, with layer k, row j,
    // column i at (k * 5 + j) * 7 + i.
    size_t n = 1;
    for (size_t c : count) n *= c;
    std::vector<float> v(n);
    check(nc_get_vara_float(ncid, varid, start.data(), count.data(), v.data()), "read " + var);
    nc_close(ncid);
    return v;
}

namespace {

// The extents of a variable, slowest first.
std::vector<size_t> shape(const std::string& path, const std::string& var)
{
    int ncid, varid, ndims;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "open " + path);
    check(nc_inq_varid(ncid, var.c_str(), &varid), "variable " + var + " of " + path);
    check(nc_inq_varndims(ncid, varid, &ndims), "dims of " + var);
    // A scalar has no dimensions, so its shape is empty and the readers' product stays 1.
    std::vector<int> dimids(ndims);
    nc_inq_vardimid(ncid, varid, dimids.data());
    std::vector<size_t> count(ndims);
    for (int d = 0; d < ndims; ++d) nc_inq_dimlen(ncid, dimids[d], &count[d]);
    nc_close(ncid);
    return count;
}

}  // namespace

std::vector<float> readvar(const std::string& path, const std::string& var)
{
    const std::vector<size_t> count = shape(path, var);
    return readslab(path, var, std::vector<size_t>(count.size(), 0), count);
}

std::vector<int> readintvar(const std::string& path, const std::string& var)
{
    size_t n = 1;
    for (size_t len : shape(path, var)) n *= len;
    int ncid, varid;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "open " + path);
    check(nc_inq_varid(ncid, var.c_str(), &varid), "variable " + var + " of " + path);
    std::vector<int> v(n);
    check(nc_get_var_int(ncid, varid, v.data()), "read " + var);
    nc_close(ncid);
    return v;
}

// A line shorter than the prefix does not match, and a `from` beyond the end gives -1.
int findline(const std::vector<std::string>& lines, const std::string& prefix, int from)
{
    for (int i = from; i < int(lines.size()); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    return -1;
}

// Reading stops at the first word that is not a number: "no2diff 0.5 -0.2 no2new 3" with label
// "no2diff" gives 0.5 and -0.2. A missing label gives an empty vector.
std::vector<double> numbers(const std::string& line, const std::string& label)
{
    std::vector<double> v;
    const size_t at = line.find(label);
    if (at == std::string::npos) return v;
    std::istringstream in(line.substr(at + label.size()));
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

::testing::AssertionResult inorder(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes)
{
    int at = 0;
    for (const auto& p : prefixes) {
        const int found = findline(lines, p, at);
        if (found < 0) {
            std::string all;
            for (const auto& l : lines) all += "  | " + l.substr(0, 200) + "\n";
            return ::testing::AssertionFailure()
                   << "no line starting with \"" << p << "\" after line " << at << "; output:\n"
                   << all;
        }
        // The search resumes after the matched line, so a prefix listed twice needs two lines;
        // other lines may lie between matches.
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}
