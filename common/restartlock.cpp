#include "restartlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "safefile.h"

int lockrestart(const std::string& restart, bool shared)
{
    // Never blocks on something that is not a regular file; such a thing is
    // refused by the input check and never locked.
    const int fd = open(restart.c_str(), (shared ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (lockfile(fd, false, shared)) return fd;
    if (errno == EAGAIN || errno == EACCES) {
        std::printf("waiting for %s update of %s\n", shared ? "an" : "another", restart.c_str());
        std::fflush(stdout);
        if (lockfile(fd, true, shared)) return fd;
    }
    const int err = errno;
    if (nolocks(err) && unlockedallowed(restart)) return fd;
    fatalmsg("cannot lock restart file " + restart + ": " + std::strerror(err) +
             (nolocks(err) ? std::string("; ") + NOLOCKADVICE : std::string()));
}
