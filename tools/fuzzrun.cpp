// fuzzrun: runs the programs on malformed inputs and sorts what happens.
//
//   fuzzrun gen INPUT CLASS SEED DIR
//       writes one case under DIR (the valid case, one input mutated) and
//       prints how to run the program on it: the reproducer of a finding.
//   fuzzrun sample   --converter EXE --updater EXE --work DIR --keep DIR [options]
//   fuzzrun campaign --converter EXE --updater EXE --work DIR --keep DIR [options]
//       sample: one seed of every input and class; campaign: seed after seed
//       until --seconds have passed. Options: --jobs N (parallel runs, 1),
//       --timeout S (per run, 10), --first SEED (campaign's first seed, 1000),
//       --seconds S (campaign's budget, 600), --results FILE (one line a case),
//       --source DIR (our sources, as frames name them).
//
// Outcomes: "ok" (ran through), "message" (stopped with a message), "ours"
// (sanitizer report or crash in our code), "netcdf" (inside netCDF-C/HDF5),
// "other" (a crash naming neither), "hang" (no end within the timeout; its
// stack is taken with SIGABRT before the kill). Flags: "changed" (the updater
// failed yet the restart's bytes changed), "stray" (files left in the folders
// a run writes to that no finished run leaves: fuzz::strayfiles). Every finding keeps its output and, where it is a
// regular file, the mutated input under the keep folder. sample exits 1 when a
// run ends in "ours", "other" or "hang", or is flagged "changed" or "stray".

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "fatal.h"
#include "fuzzcase.h"
#include "fuzzclassify.h"

namespace fs = std::filesystem;

namespace {

#ifndef FUZZ_SOURCE_DIR
#define FUZZ_SOURCE_DIR ""
#endif

// Seed of the fixed sample.
const std::uint64_t SAMPLESEED = 7;

struct Options {
    std::string converter, updater, work, keep, results, source = FUZZ_SOURCE_DIR;
    int jobs = 1;
    double timeout = 10, seconds = 600;
    std::uint64_t first = 1000;
};

struct Outcome {
    fuzz::Case c;
    std::string outcome, signature, frame, what;
    std::vector<std::string> strays;  // files left that no run may leave
    bool changed = false, stray = false;
    double seconds = 0;
};

// The bytes of a regular file; anything else (a FIFO would block) reads as its type.
std::string readall(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "<missing>";
    if (!S_ISREG(st.st_mode)) return "<type " + std::to_string(st.st_mode & S_IFMT) + ">";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lastline(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    const std::size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(begin == std::string::npos || end == 0 ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1));
}

// Sanitizer settings of every run: reports with stacks; an allocation too large
// fails as it would without the sanitizer, so the program's own check answers.
std::vector<std::string> sanitizerenv()
{
    return {
        "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=1024:"
        "hard_rss_limit_mb=4096:handle_abort=1:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:"
        "handle_sigill=1:detect_stack_use_after_return=0",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1", "PATH=/usr/bin:/bin"};
}

struct Run {
    int status = -1;  // exit status, -1 after a signal
    int signal = 0;
    bool timedout = false;
    std::string out, err;
};

Run runwithtimeout(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& dir, double timeout)
{
    const std::string outpath = dir + "/run.stdout", errpath = dir + "/run.stderr";
    std::vector<std::string> argstore{exe};
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argstore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envstore = env;
    for (auto& e : envstore) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Run r;
    int wstatus = 0;
    const auto start = std::chrono::steady_clock::now();
    bool aborted = false;
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!aborted && elapsed > timeout) {
            // The sanitizer prints the stack of an abort: where the run hung.
            r.timedout = true;
            aborted = true;
            kill(-pid, SIGABRT);
        } else if (aborted && elapsed > timeout + 5) {
            kill(-pid, SIGKILL);
        }
        const timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.out = readall(outpath);
    r.err = readall(errpath);
    return r;
}

// A run ended well: exit status 0 (the programs run in strict mode), and the
// converter wrote its output, the updater wrote both files (its last line is
// the increment file's summary) or found nothing to do.
bool ranthrough(const std::string& program, const std::string& dir, const Run& r, bool restartchanged)
{
    if (r.status != 0) return false;
    if (program == "converter") return fs::exists(dir + "/out/cmaq_d01_2020-07-01_12:00:00");
    const std::string last = lastline(r.out);
    if (last.rfind("no2new ", 0) == 0) return true;
    return last.rfind("no2diff ", 0) == 0 && !restartchanged;
}

void keepfinding(const Options& o, const Outcome& res, const std::string& input, const std::string& program,
                 const Run& r)
{
    const std::string keep = o.keep + "/" + res.c.input + "-" + res.c.cls + "-" + std::to_string(res.c.seed);
    std::error_code ec;
    fs::create_directories(keep, ec);
    std::ofstream note(keep + "/case.txt");
    note << "case: " << res.c.input << " " << res.c.cls << " " << res.c.seed << "\n"
         << "mutation: " << res.what << "\n"
         << "outcome: " << res.outcome << (res.changed ? " changed" : "") << (res.stray ? " stray" : "") << "\n"
         << "signature: " << res.signature << "\n";
    for (const std::string& f : res.strays) note << "stray: CASEDIR/" << f << "\n";
    note << "regenerate: fuzzrun gen " << res.c.input << " " << res.c.cls << " " << res.c.seed << " CASEDIR\n"
         << "run: cd CASEDIR && env";
    for (const std::string& e : fuzz::environment(program, "CASEDIR")) note << " '" << e << "'";
    note << " " << (program == "converter" ? o.converter : o.updater);
    for (const std::string& a : fuzz::arguments(program)) note << " " << a;
    note << "\n";
    std::ofstream(keep + "/stdout") << r.out;
    std::ofstream(keep + "/stderr") << r.err;
    struct stat st;
    if (lstat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20))
        fs::copy_file(input, keep + "/" + fs::path(input).filename().string(), fs::copy_options::overwrite_existing,
                      ec);
}

Outcome runcase(const Options& o, const fuzz::Case& c, const std::string& dir)
{
    Outcome res;
    res.c = c;
    const std::string program = fuzz::programof(c.input);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::copy(o.work + "/base-" + program, dir, fs::copy_options::recursive, ec);
    const std::string input = fuzz::inputpath(c.input, dir);
    res.what = fuzz::mutate(c, input);
    if (res.what.empty()) {
        res.outcome = "skipped";
        return res;
    }
    const std::string restart = dir + "/restart/CGRID.nc";
    const std::string before = program == "updater" ? readall(restart) : "";

    std::vector<std::string> env = fuzz::environment(program, dir);
    for (const std::string& e : sanitizerenv()) env.push_back(e);
    const auto start = std::chrono::steady_clock::now();
    const Run r =
        runwithtimeout(program == "converter" ? o.converter : o.updater, fuzz::arguments(program), env, dir, o.timeout);
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<std::string> ours = {o.converter + "+0x", o.updater + "+0x"};
    if (!o.source.empty()) ours.push_back(o.source + "/");
    const fuzz::Report rep = fuzz::classify(r.err, ours);
    res.signature = rep.signature;
    res.frame = rep.frame;
    const bool changed = program == "updater" && readall(restart) != before;
    if (r.timedout)
        res.outcome = "hang";
    else if (rep.where != fuzz::Where::none)
        res.outcome = fuzz::wherename(rep.where);
    else if (r.signal != 0 || r.status < 0) {
        res.outcome = "other";
        res.signature = "signal " + std::to_string(r.signal) + " without a report";
    } else
        res.outcome = ranthrough(program, dir, r, changed) ? "ok" : "message";
    // The stack of a hang is the one its abort printed: where it waited.
    if (res.outcome == "hang")
        res.signature = rep.frame.empty() ? "no stack" : "in " + rep.signature.substr(rep.signature.find(" in ") + 4);
    res.changed = changed && res.outcome != "ok";
    res.strays = fuzz::strayfiles(program, dir);
    res.stray = !res.strays.empty();
    if ((res.outcome != "ok" && res.outcome != "message") || res.changed || res.stray)
        keepfinding(o, res, input, program, r);
    fs::remove_all(dir, ec);
    return res;
}

std::string tsvline(const Outcome& r)
{
    std::ostringstream s;
    s << r.c.input << '\t' << r.c.cls << '\t' << r.c.seed << '\t' << r.outcome << '\t' << (r.changed ? "changed" : "-")
      << '\t' << (r.stray ? "stray" : "-") << '\t' << r.seconds << '\t' << (r.signature.empty() ? "-" : r.signature)
      << '\t' << (r.what.empty() ? "-" : r.what) << '\n';
    return s.str();
}

bool parsetsv(const std::string& line, Outcome& r)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string item;
    while (std::getline(in, item, '\t')) f.push_back(item);
    if (f.size() < 9) return false;
    r.c = {f[0], f[1], std::strtoull(f[2].c_str(), nullptr, 10)};
    r.outcome = f[3];
    r.changed = f[4] == "changed";
    r.stray = f[5] == "stray";
    r.seconds = std::atof(f[6].c_str());
    r.signature = f[7] == "-" ? "" : f[7];
    r.what = f[8];
    return true;
}

// Runs the cases in `jobs` worker processes, each writing its own result file,
// until the list is done or the budget spent. Returns every result.
std::vector<Outcome> runall(const Options& o, const std::vector<fuzz::Case>& cases, bool endless)
{
    // The workers take the next case from a shared counter, so a slow case
    // holds up no one else's share.
    void* shared =
        mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return {};
    std::atomic<std::size_t>* next = new (shared) std::atomic<std::size_t>(0);
    std::vector<pid_t> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < o.jobs; ++w) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            std::ofstream out(o.work + "/results." + std::to_string(w), std::ios::trunc);
            const std::string dir = o.work + "/case" + std::to_string(w);
            for (;;) {
                const std::size_t i = next->fetch_add(1);
                if (!endless && i >= cases.size()) break;
                const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (endless && spent > o.seconds) break;
                fuzz::Case c;
                if (endless) {
                    const std::size_t per = fuzz::inputs().size() * fuzz::classes().size();
                    c = {fuzz::inputs()[(i % per) / fuzz::classes().size()],
                         fuzz::classes()[i % fuzz::classes().size()], o.first + i / per};
                } else {
                    c = cases[i];
                }
                out << tsvline(runcase(o, c, dir)) << std::flush;
            }
            _exit(0);
        }
        workers.push_back(pid);
    }
    for (pid_t pid : workers) waitpid(pid, nullptr, 0);
    std::vector<Outcome> all;
    for (int w = 0; w < o.jobs; ++w) {
        std::ifstream in(o.work + "/results." + std::to_string(w));
        std::string line;
        Outcome r;
        while (std::getline(in, line))
            if (parsetsv(line, r)) all.push_back(r);
    }
    return all;
}

// The figures: cases per input and class with their outcomes, then each kind
// of finding once with its first case.
void summary(const std::vector<Outcome>& all, std::FILE* out)
{
    const std::vector<std::string> kinds = {"ok", "message", "ours", "netcdf", "other", "hang", "skipped"};
    std::map<std::pair<std::string, std::string>, std::map<std::string, int>> table;
    std::map<std::string, int> total;
    for (const Outcome& r : all) {
        auto& row = table[{r.c.input, r.c.cls}];
        row["cases"]++;
        row[r.outcome]++;
        if (r.changed) row["changed"]++;
        if (r.stray) row["stray"]++;
        total["cases"]++;
        total[r.outcome]++;
        if (r.changed) total["changed"]++;
        if (r.stray) total["stray"]++;
    }
    std::fprintf(out, "%-9s %-11s %6s", "input", "class", "cases");
    for (const auto& k : kinds) std::fprintf(out, " %7s", k.c_str());
    std::fprintf(out, " %7s %7s\n", "changed", "stray");
    auto row = [&](const std::string& a, const std::string& b, std::map<std::string, int>& m) {
        std::fprintf(out, "%-9s %-11s %6d", a.c_str(), b.c_str(), m["cases"]);
        for (const auto& k : kinds) std::fprintf(out, " %7d", m[k]);
        std::fprintf(out, " %7d %7d\n", m["changed"], m["stray"]);
    };
    for (const auto& input : fuzz::inputs())
        for (const auto& cls : fuzz::classes()) {
            auto it = table.find({input, cls});
            if (it != table.end()) row(input, cls, it->second);
        }
    row("all", "", total);

    std::map<std::string, std::pair<int, const Outcome*>> findings;
    for (const Outcome& r : all) {
        std::vector<std::string> keys;
        if (r.outcome != "ok" && r.outcome != "message" && r.outcome != "skipped")
            keys.push_back(r.outcome + ": " + r.signature);
        if (r.changed) keys.push_back("restart changed by a failed run");
        if (r.stray) keys.push_back("stray files left");
        for (const auto& k : keys) {
            auto& f = findings[k];
            if (f.first++ == 0) f.second = &r;
        }
    }
    for (const auto& f : findings)
        std::fprintf(out, "finding x%d  %s  first: %s %s %llu (%s)\n", f.second.first, f.first.c_str(),
                     f.second.second->c.input.c_str(), f.second.second->c.cls.c_str(),
                     (unsigned long long)f.second.second->c.seed, f.second.second->what.c_str());
}

int usage()
{
    std::fprintf(
        stderr,
        "usage: fuzzrun gen INPUT CLASS SEED DIR\n"
        "       fuzzrun sample|campaign --converter EXE --updater EXE --work DIR --keep DIR\n"
        "               [--jobs N] [--timeout S] [--seconds S] [--first SEED] [--results FILE] [--source DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    startrun();
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "gen") {
        if (argc != 6) return usage();
        const fuzz::Case c{argv[2], argv[3], std::strtoull(argv[4], nullptr, 10)};
        const std::string dir = argv[5];
        const std::string program = fuzz::programof(c.input);
        if (fuzz::writebase(program, dir) != 0) {
            std::fprintf(stderr, "cannot write the case under %s\n", dir.c_str());
            return 1;
        }
        const std::string what = fuzz::mutate(c, fuzz::inputpath(c.input, dir));
        if (what.empty()) {
            std::fprintf(stderr, "no such case: %s %s %s\n", argv[2], argv[3], argv[4]);
            return 1;
        }
        std::printf("%s: %s\nrun: cd %s && env", fuzz::inputpath(c.input, dir).c_str(), what.c_str(), dir.c_str());
        for (const std::string& e : fuzz::environment(program, dir)) std::printf(" '%s'", e.c_str());
        std::printf(" %s", program == "converter" ? "pelgrane2020_small" : "tamsel");
        for (const std::string& a : fuzz::arguments(program)) std::printf(" %s", a.c_str());
        std::printf("\n");
        return 0;
    }
    if (mode != "sample" && mode != "campaign") return usage();

    Options o;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--converter")
            o.converter = fs::absolute(v).string();
        else if (k == "--updater")
            o.updater = fs::absolute(v).string();
        else if (k == "--work")
            o.work = fs::absolute(v).string();
        else if (k == "--keep")
            o.keep = fs::absolute(v).string();
        else if (k == "--results")
            o.results = v;
        else if (k == "--source")
            o.source = v;
        else if (k == "--jobs")
            o.jobs = std::max(1, std::atoi(v.c_str()));
        else if (k == "--timeout")
            o.timeout = std::atof(v.c_str());
        else if (k == "--seconds")
            o.seconds = std::atof(v.c_str());
        else if (k == "--first")
            o.first = std::strtoull(v.c_str(), nullptr, 10);
        else
            return usage();
    }
    if (o.converter.empty() || o.updater.empty() || o.work.empty() || o.keep.empty()) return usage();
    for (const std::string& exe : {o.converter, o.updater})
        if (access(exe.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "fuzzrun: program missing: %s\n", exe.c_str());
            return 2;
        }

    std::error_code ec;
    fs::remove_all(o.work, ec);
    fs::create_directories(o.work, ec);
    fs::create_directories(o.keep, ec);
    for (const char* program : {"converter", "updater"})
        if (fuzz::writebase(program, o.work + "/base-" + program) != 0) {
            std::fprintf(stderr, "fuzzrun: cannot write the valid %s case\n", program);
            return 2;
        }

    std::vector<fuzz::Case> cases;
    if (mode == "sample")
        for (const auto& input : fuzz::inputs())
            for (const auto& cls : fuzz::classes()) cases.push_back({input, cls, SAMPLESEED});
    const std::vector<Outcome> all = runall(o, cases, mode == "campaign");

    if (!o.results.empty()) {
        std::ofstream out(o.results, std::ios::trunc);
        for (const Outcome& r : all) out << tsvline(r);
    }
    summary(all, stdout);
    int failed = 0;
    if (mode == "sample")
        for (const Outcome& r : all)
            if (fuzz::failssample(r.outcome, r.changed, r.stray)) {
                std::string why = r.signature;
                if (r.changed) why += std::string(why.empty() ? "" : ", ") + "restart changed by a failed run";
                if (r.stray) why += std::string(why.empty() ? "" : ", ") + "stray files left";
                std::printf("FAILED: %s %s %llu: %s\n", r.c.input.c_str(), r.c.cls.c_str(),
                            (unsigned long long)r.c.seed, why.c_str());
                ++failed;
            }
    if (mode == "sample" && all.size() != cases.size()) {
        std::printf("FAILED: %zu of %zu cases ran\n", all.size(), cases.size());
        ++failed;
    }
    return failed ? 1 : 0;
}
