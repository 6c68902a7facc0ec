/*
 * Gathers the ways a run starts and ends: startrun must come before the run opens any file, and
 * the failure reporters print their lines, then leave through fatalstop, which alone chooses the
 * exit status.
 */
#include "fatal.h"

#include <errno.h>
#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textfield.h"

void startrun()
{
    // Upward order matters: the lower numbers are taken by the time fd is tried.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number: this very one.
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) close(opened);
        }
    signal(SIGPIPE, SIG_IGN);
}

void notice(const std::string& text)
{
    // Pending report lines go out first, keeping their order where both streams share one
    // destination.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    std::fflush(stderr);
}

void fatalstop()
{
    std::fflush(stdout);
    const char* strict = std::getenv("CMAQGSI_STRICT");
    // Unset, empty or "yes" all give 0. Destructors of the callers' locals do not run.
    std::exit(strict != nullptr && std::strcmp(strict, "1") == 0 ? 1 : 0);
}

void normalend()
{
    std::fflush(stdout);
    std::exit(0);
}

void fatalcause(const std::string& cause)
{
    notice(cause);
    fatalstop();
}

std::string errtext(int status)
{
    std::string text = nc_strerror(status);
    // Cut before trimming, so blanks the cut leaves at the end go too.
    if (text.size() > 80) text.resize(80);
    return trimmed(text);
}

void ncreport(const std::string& msg, int status) { std::printf("%s\n%s\n", msg.c_str(), errtext(status).c_str()); }

void ncfatal(const std::string& msg, int status)
{
    ncreport(msg, status);
    fatalstop();
}

void fatalmsg(const std::string& msg)
{
    std::printf("%s\n", msg.c_str());
    fatalstop();
}
