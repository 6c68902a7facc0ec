// A preloaded library that counts the calls of a program that change files and
// stops or fails one of them, so that a test can interrupt a run at every such
// call in turn instead of timing kills.
//
// Counted: writes to regular files (write, pwrite, writev, pwritev and their
// 64-bit and v2 variants; standard input, output and error are never counted),
// fsync, fdatasync, sync_file_range, ftruncate, fallocate, posix_fallocate,
// opens that create or truncate (open, openat, creat, the 64-bit and fortified
// variants, fopen for writing), rename, renameat, renameat2, unlink, unlinkat,
// remove, truncate, mkdir, mkdirat.
//
// Environment:
//   FAULT_AT=N           the call (counted from 1) that the fault hits; none when unset
//   FAULT_MODE=kill      SIGKILL just before call N
//             =enospc    call N fails with ENOSPC without being made
//             =eio       call N fails with EIO without being made
//             =delay     call N waits until the file FAULT_RELEASE exists (at most
//                        FAULT_DELAY_MAX seconds, 60 by default), then is made
//   FAULT_STICKY=1       with enospc or eio: every call from N on fails
//   FAULT_COUNT_FILE=p   holds the number of calls counted so far, the current one
//                        included, rewritten before each call is made
//   FAULT_LOG=p          one line per counted call: number, call, path(s)
//
// A file system as some machines have it (not counted, not in the log):
//   FAULT_LOCKS=e        every file lock (fcntl's lock commands, flock) fails with
//                        errno e: enolck, enosys or eopnotsupp, as on a file system
//                        that offers none
//   FAULT_LOCKS_UNDER=d  only locks on files whose path begins with d
//   FAULT_DIRSYNC=e      fsync and fdatasync of a folder fail with einval or enotsup
//   FAULT_PID=n          getpid answers n, as in a pid namespace of its own
//
// Everything in the counting path uses raw system calls and stack buffers: no
// allocation, no stdio, nothing that could re-enter these wrappers.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

enum Mode { NONE, KILL, ENOSPC_MODE, EIO_MODE, DELAY };

struct Settings {
    bool ready = false;
    long at = 0;
    Mode mode = NONE;
    bool sticky = false;
    int countfd = -1;
    int logfd = -1;
    const char* release = nullptr;
    long delaymax = 60;
    int lockerr = 0;
    const char* lockunder = nullptr;
    int dirsyncerr = 0;
    long pid = 0;
};

int errnonamed(const char* name)
{
    if (!name) return 0;
    if (strcmp(name, "enolck") == 0) return ENOLCK;
    if (strcmp(name, "enosys") == 0) return ENOSYS;
    if (strcmp(name, "eopnotsupp") == 0) return EOPNOTSUPP;
    if (strcmp(name, "einval") == 0) return EINVAL;
    if (strcmp(name, "enotsup") == 0) return ENOTSUP;
    return 0;
}

Settings S;
long counted = 0;

// Raw system calls, so that the library's own bookkeeping is never counted.
long rawwrite(int fd, const void* buf, size_t n) { return syscall(SYS_write, fd, buf, n); }
long rawpwrite(int fd, const void* buf, size_t n, off_t at) { return syscall(SYS_pwrite64, fd, buf, n, at); }
int rawopen(const char* path, int flags) { return int(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0644)); }

long number(const char* text, long fallback)
{
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    return end && *end == '\0' ? v : fallback;
}

void setup()
{
    if (S.ready) return;
    S.ready = true;
    S.at = number(getenv("FAULT_AT"), 0);
    const char* mode = getenv("FAULT_MODE");
    if (mode && strcmp(mode, "kill") == 0)
        S.mode = KILL;
    else if (mode && strcmp(mode, "enospc") == 0)
        S.mode = ENOSPC_MODE;
    else if (mode && strcmp(mode, "eio") == 0)
        S.mode = EIO_MODE;
    else if (mode && strcmp(mode, "delay") == 0)
        S.mode = DELAY;
    S.sticky = number(getenv("FAULT_STICKY"), 0) != 0;
    S.release = getenv("FAULT_RELEASE");
    S.delaymax = number(getenv("FAULT_DELAY_MAX"), 60);
    S.lockerr = errnonamed(getenv("FAULT_LOCKS"));
    S.lockunder = getenv("FAULT_LOCKS_UNDER");
    S.dirsyncerr = errnonamed(getenv("FAULT_DIRSYNC"));
    S.pid = number(getenv("FAULT_PID"), 0);
    const char* count = getenv("FAULT_COUNT_FILE");
    if (count && *count) S.countfd = rawopen(count, O_WRONLY | O_CREAT | O_TRUNC);
    const char* log = getenv("FAULT_LOG");
    if (log && *log) S.logfd = rawopen(log, O_WRONLY | O_CREAT | O_APPEND);
}

__attribute__((constructor)) void onload() { setup(); }

// Decimal text of v into buf; returns its length.
int decimal(long v, char* buf)
{
    char tmp[24];
    int n = 0;
    if (v < 0) v = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    return n;
}

void recordcount()
{
    if (S.countfd < 0) return;
    // Fixed width, so a shorter number never leaves digits of a longer one behind.
    char buf[21];
    memset(buf, ' ', sizeof buf);
    char digits[24];
    const int n = decimal(counted, digits);
    memcpy(buf, digits, size_t(n));
    buf[20] = '\n';
    rawpwrite(S.countfd, buf, sizeof buf, 0);
}

void logcall(const char* op, const char* path, const char* path2)
{
    if (S.logfd < 0) return;
    char line[2 * PATH_MAX + 64];
    int len = decimal(counted, line);
    auto add = [&](const char* s) {
        const size_t n = strnlen(s, PATH_MAX);
        if (len + n + 2 < sizeof line) {
            memcpy(line + len, s, n);
            len += int(n);
        }
    };
    add(" ");
    add(op);
    add(" ");
    add(path ? path : "?");
    if (path2) {
        add(" ");
        add(path2);
    }
    line[len++] = '\n';
    rawwrite(S.logfd, line, size_t(len));
}

// The path an open descriptor names, or "" when it cannot be had.
void fdpath(int fd, char* buf, size_t size)
{
    char link[64] = "/proc/self/fd/";
    const size_t at = strlen(link);
    link[at + size_t(decimal(fd, link + at))] = '\0';
    const long n = syscall(SYS_readlinkat, AT_FDCWD, link, buf, size - 1);
    buf[n > 0 ? n : 0] = '\0';
}

void pause_until_released()
{
    const timespec step = {0, 10 * 1000 * 1000};
    for (long waited = 0; waited < S.delaymax * 100; ++waited) {
        if (S.release && syscall(SYS_faccessat, AT_FDCWD, S.release, F_OK, 0) == 0) return;
        nanosleep(&step, nullptr);
    }
}

// Counts one call that changes files; false when the call must fail (errno set).
bool gate(const char* op, const char* path, const char* path2 = nullptr)
{
    setup();
    const long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    recordcount();
    logcall(op, path, path2);
    if (S.at <= 0 || (n != S.at && !(S.sticky && n > S.at))) return true;
    switch (S.mode) {
    case KILL: syscall(SYS_kill, syscall(SYS_getpid), SIGKILL); return true;
    case ENOSPC_MODE: errno = ENOSPC; return false;
    case EIO_MODE: errno = EIO; return false;
    case DELAY: pause_until_released(); return true;
    default: return true;
    }
}

// A regular file other than the standard streams.
bool regularfile(int fd)
{
    struct stat st;
    return fd > 2 && syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A call on a descriptor counts when it names a regular file other than the standard streams.
bool gatefd(const char* op, int fd)
{
    setup();
    if (!regularfile(fd)) return true;
    char path[PATH_MAX];
    path[0] = '\0';
    if (S.logfd >= 0) fdpath(fd, path, sizeof path);
    return gate(op, path);
}

// A path relative to a directory descriptor, for the log.
const char* atpath(int dirfd, const char* path, char* buf, size_t size)
{
    if (!path || path[0] == '/' || dirfd == AT_FDCWD) return path;
    fdpath(dirfd, buf, size);
    const size_t n = strlen(buf);
    if (n + 1 + strlen(path) + 1 > size) return path;
    buf[n] = '/';
    strcpy(buf + n + 1, path);
    return buf;
}

// Whether a lock on the descriptor must fail as on a file system without locks.
bool nolock(int fd)
{
    setup();
    if (S.lockerr == 0) return false;
    if (S.lockunder && *S.lockunder) {
        char path[PATH_MAX];
        fdpath(fd, path, sizeof path);
        if (strncmp(path, S.lockunder, strlen(S.lockunder)) != 0) return false;
    }
    return true;
}

bool lockcommand(int cmd)
{
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
           cmd == F_OFD_GETLK;
}

// fsync of a folder, on a file system that cannot.
bool dirsyncfails(int fd)
{
    setup();
    struct stat st;
    return S.dirsyncerr != 0 && syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool hasmode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <class F>
F next(F&, const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name)                                  \
    static decltype(&::name) real_##name = nullptr; \
    if (!real_##name) real_##name = next(real_##name, #name)

}  // namespace

extern "C" {

// The fortified opens are declared only in fortified builds.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

// A wrapper counts its call, then makes it, or fails it giving `failed`
// (errno set). `counted` tells whether the call counts; `where`, in
// parentheses, gives the path or paths it is logged and filtered by.
#define PATHS(...) __VA_ARGS__
#define WRAP(ret, name, params, args, counted, where, failed)      \
    ret name params                                                \
    {                                                              \
        REAL(name);                                                \
        char buf[PATH_MAX], buf2[PATH_MAX];                        \
        (void)buf;                                                 \
        (void)buf2;                                                \
        if ((counted) && !gate(#name, PATHS where)) return failed; \
        return real_##name args;                                   \
    }
// Calls on a descriptor: counted on regular files only (gatefd).
#define WRAPFD(ret, name, params, args)    \
    ret name params                        \
    {                                      \
        REAL(name);                        \
        if (!gatefd(#name, fd)) return -1; \
        return real_##name args;           \
    }

// The mode argument of an open that creates.
#define MODEARG(last)                   \
    mode_t mode = 0;                    \
    if (hasmode(flags)) {               \
        va_list ap;                     \
        va_start(ap, last);             \
        mode = mode_t(va_arg(ap, int)); \
        va_end(ap);                     \
    }

// Opening: counted when the call may create or truncate.
#define OPENWRAPPER(name)                                    \
    int name(const char* path, int flags, ...)               \
    {                                                        \
        MODEARG(flags)                                       \
        REAL(name);                                          \
        if (creates(flags) && !gate(#name, path)) return -1; \
        return real_##name(path, flags, mode);               \
    }
#define OPENATWRAPPER(name)                                                                  \
    int name(int dirfd, const char* path, int flags, ...)                                    \
    {                                                                                        \
        MODEARG(flags)                                                                       \
        REAL(name);                                                                          \
        char buf[PATH_MAX];                                                                  \
        if (creates(flags) && !gate(#name, atpath(dirfd, path, buf, sizeof buf))) return -1; \
        return real_##name(dirfd, path, flags, mode);                                        \
    }
OPENWRAPPER(open)
OPENWRAPPER(open64)
OPENATWRAPPER(openat)
OPENATWRAPPER(openat64)

// The fortified opens never carry a mode (O_CREAT goes to the plain ones).
WRAP(int, __open_2, (const char* path, int flags), (path, flags), creates(flags), (path), -1)
WRAP(int, __open64_2, (const char* path, int flags), (path, flags), creates(flags), (path), -1)
WRAP(int, __openat_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), creates(flags),
     (atpath(dirfd, path, buf, sizeof buf)), -1)
WRAP(int, __openat64_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), creates(flags),
     (atpath(dirfd, path, buf, sizeof buf)), -1)
WRAP(int, creat, (const char* path, mode_t mode), (path, mode), true, (path), -1)
WRAP(int, creat64, (const char* path, mode_t mode), (path, mode), true, (path), -1)

// A stream opened for writing creates or truncates its file; the stream's
// own writes happen inside the C library and are not seen here.
static bool streamwrites(const char* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a')); }
WRAP(FILE*, fopen, (const char* path, const char* mode), (path, mode), streamwrites(mode), (path), nullptr)
WRAP(FILE*, fopen64, (const char* path, const char* mode), (path, mode), streamwrites(mode), (path), nullptr)

// Writing.
WRAPFD(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
WRAPFD(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t at), (fd, b, n, at))
WRAPFD(ssize_t, pwrite64, (int fd, const void* b, size_t n, off64_t at), (fd, b, n, at))
WRAPFD(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
WRAPFD(ssize_t, pwritev, (int fd, const struct iovec* v, int n, off_t at), (fd, v, n, at))
WRAPFD(ssize_t, pwritev64, (int fd, const struct iovec* v, int n, off64_t at), (fd, v, n, at))
WRAPFD(ssize_t, pwritev2, (int fd, const struct iovec* v, int n, off_t at, int f), (fd, v, n, at, f))
WRAPFD(ssize_t, pwritev64v2, (int fd, const struct iovec* v, int n, off64_t at, int f), (fd, v, n, at, f))

// Making durable: counted on any descriptor but the standard streams (a folder too).
#define SYNCWRAPPER(name)                                                          \
    int name(int fd)                                                               \
    {                                                                              \
        REAL(name);                                                                \
        char buf[PATH_MAX];                                                        \
        if (fd > 2 && !gate(#name, (fdpath(fd, buf, sizeof buf), buf))) return -1; \
        if (dirsyncfails(fd)) {                                                    \
            errno = S.dirsyncerr;                                                  \
            return -1;                                                             \
        }                                                                          \
        return real_##name(fd);                                                    \
    }
SYNCWRAPPER(fsync)
SYNCWRAPPER(fdatasync)
WRAPFD(int, sync_file_range, (int fd, off64_t at, off64_t n, unsigned int f), (fd, at, n, f))

// Sizes. posix_fallocate gives its error as its value, not in errno.
WRAPFD(int, ftruncate, (int fd, off_t len), (fd, len))
WRAPFD(int, ftruncate64, (int fd, off64_t len), (fd, len))
WRAP(int, truncate, (const char* path, off_t len), (path, len), true, (path), -1)
WRAP(int, truncate64, (const char* path, off64_t len), (path, len), true, (path), -1)
WRAPFD(int, fallocate, (int fd, int mode, off_t at, off_t len), (fd, mode, at, len))
WRAPFD(int, fallocate64, (int fd, int mode, off64_t at, off64_t len), (fd, mode, at, len))
WRAP(int, posix_fallocate, (int fd, off_t at, off_t len), (fd, at, len), regularfile(fd),
     ((fdpath(fd, buf, sizeof buf), buf)), errno)
WRAP(int, posix_fallocate64, (int fd, off64_t at, off64_t len), (fd, at, len), regularfile(fd),
     ((fdpath(fd, buf, sizeof buf), buf)), errno)

// Names.
WRAP(int, rename, (const char* from, const char* to), (from, to), true, (from, to), -1)
WRAP(int, renameat, (int fd1, const char* from, int fd2, const char* to), (fd1, from, fd2, to), true,
     (atpath(fd1, from, buf, sizeof buf), atpath(fd2, to, buf2, sizeof buf2)), -1)
WRAP(int, renameat2, (int fd1, const char* from, int fd2, const char* to, unsigned int f), (fd1, from, fd2, to, f),
     true, (atpath(fd1, from, buf, sizeof buf), atpath(fd2, to, buf2, sizeof buf2)), -1)
WRAP(int, unlink, (const char* path), (path), true, (path), -1)
WRAP(int, unlinkat, (int dirfd, const char* path, int f), (dirfd, path, f), true,
     (atpath(dirfd, path, buf, sizeof buf)), -1)
WRAP(int, remove, (const char* path), (path), true, (path), -1)
WRAP(int, mkdir, (const char* path, mode_t mode), (path, mode), true, (path), -1)
WRAP(int, mkdirat, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode), true,
     (atpath(dirfd, path, buf, sizeof buf)), -1)

// Modes: counted on regular files.
WRAPFD(int, fchmod, (int fd, mode_t mode), (fd, mode))
WRAPFD(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))

// Locks, on a file system that offers none.
#define FCNTLWRAPPER(name)                    \
    int name(int fd, int cmd, ...)            \
    {                                         \
        va_list ap;                           \
        va_start(ap, cmd);                    \
        void* arg = va_arg(ap, void*);        \
        va_end(ap);                           \
        REAL(name);                           \
        if (lockcommand(cmd) && nolock(fd)) { \
            errno = S.lockerr;                \
            return -1;                        \
        }                                     \
        return real_##name(fd, cmd, arg);     \
    }
FCNTLWRAPPER(fcntl)
FCNTLWRAPPER(fcntl64)

int flock(int fd, int op)
{
    REAL(flock);
    if (nolock(fd)) {
        errno = S.lockerr;
        return -1;
    }
    return real_flock(fd, op);
}

// Process ids, as a pid namespace of its own numbers them.
pid_t getpid(void)
{
    setup();
    return S.pid > 0 ? pid_t(S.pid) : pid_t(syscall(SYS_getpid));
}

}  // extern "C"
