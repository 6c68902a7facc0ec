// measure: runs one command and reports its wall time, CPU time (user + system)
// and peak resident memory, taken from the kernel's account of the child.
//
// usage: measure [-o STDOUT_FILE] [-r REPORT_FILE] -- COMMAND [ARG...]
//   -o  the command's standard output goes to this file (default: inherited)
//   -r  append the report line to this file (default: standard error)
// Report line: "wall_s cpu_s user_s sys_s maxrss_kib exit_status"
// The exit status of measure is the command's (128+signal when killed).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double seconds(const timeval& tv) { return double(tv.tv_sec) + 1e-6 * double(tv.tv_usec); }

int usage()
{
    std::fprintf(stderr, "usage: measure [-o STDOUT_FILE] [-r REPORT_FILE] -- COMMAND [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string outfile, reportfile;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if ((arg == "-o" || arg == "-r") && i + 1 < argc)
            (arg == "-o" ? outfile : reportfile) = argv[++i];
        else
            return usage();
    }
    if (i >= argc) return usage();

    // Opened before the clock starts, so the timing holds the command alone.
    int outfd = -1;
    if (!outfile.empty()) {
        outfd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outfd < 0) {
            std::fprintf(stderr, "measure: %s: %s\n", outfile.c_str(), std::strerror(errno));
            return 2;
        }
    }

    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "measure: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        if (outfd >= 0) {
            dup2(outfd, STDOUT_FILENO);
            close(outfd);
        }
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "measure: %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }
    if (outfd >= 0) close(outfd);

    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "measure: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);

    const double wall = double(t1.tv_sec - t0.tv_sec) + 1e-9 * double(t1.tv_nsec - t0.tv_nsec);
    const double user = seconds(ru.ru_utime), sys = seconds(ru.ru_stime);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    FILE* report = stderr;
    if (!reportfile.empty()) {
        report = std::fopen(reportfile.c_str(), "a");
        if (!report) {
            std::fprintf(stderr, "measure: %s: %s\n", reportfile.c_str(), std::strerror(errno));
            return 2;
        }
    }
    // ru_maxrss is in KiB on Linux.
    std::fprintf(report, "%.6f %.6f %.6f %.6f %ld %d\n", wall, user + sys, user, sys, ru.ru_maxrss, code);
    if (report != stderr) std::fclose(report);
    return code;
}
