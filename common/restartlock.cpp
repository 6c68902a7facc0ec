/*
 * Takes whole-file advisory locks through fcntl and sorts out what a failed attempt means.
 * lockrestart first tries without waiting, so that it can announce a wait before blocking. An
 * error still left goes through nolocks and unlockedallowed, which together decide whether the run
 * goes on unlocked or ends.
 */
#include "restartlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

const char* const NOLOCKADVICE =
    "the file system offers no file locks; CMAQGSI_NOLOCK=1 runs without them where nothing else "
    "updates these files at the same time";

bool lockfile(int fd, bool wait, bool shared)
{
    struct flock lk;
    // Zeroed l_start and l_len, with SEEK_SET, cover the whole file however far it grows; the
    // F_OFD commands also require l_pid to be zero.
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = shared ? F_RDLCK : F_WRLCK;
    lk.l_whence = SEEK_SET;
    int rc;
    // A signal can interrupt the wait, so EINTR tries again; other errors leave errno for the
    // caller.
    while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

bool nolocks(int err) { return err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL; }

bool unlockedallowed(const std::string& path)
{
    const char* setting = std::getenv("CMAQGSI_NOLOCK");
    if (setting == nullptr || std::strcmp(setting, "1") != 0) return false;
    static bool said = false;
    if (!said)
        notice("warning: no file locks for " + path +
               "; running without them (CMAQGSI_NOLOCK=1): nothing else may update these files meanwhile");
    said = true;
    return true;
}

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
    // Either errno can report a conflicting lock. If the waiting call fails too, its errno is the
    // one judged below.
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
