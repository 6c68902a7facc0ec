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
//   FAULT_ONLY=s         count only calls whose path contains s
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
    const char* only = nullptr;
    const char* release = nullptr;
    long delaymax = 60;
};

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
    if (mode && strcmp(mode, "kill") == 0) S.mode = KILL;
    else if (mode && strcmp(mode, "enospc") == 0) S.mode = ENOSPC_MODE;
    else if (mode && strcmp(mode, "eio") == 0) S.mode = EIO_MODE;
    else if (mode && strcmp(mode, "delay") == 0) S.mode = DELAY;
    S.sticky = number(getenv("FAULT_STICKY"), 0) != 0;
    const char* only = getenv("FAULT_ONLY");
    S.only = only && *only ? only : nullptr;
    S.release = getenv("FAULT_RELEASE");
    S.delaymax = number(getenv("FAULT_DELAY_MAX"), 60);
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

bool selected(const char* path, const char* path2)
{
    if (!S.only) return true;
    return (path && strstr(path, S.only)) || (path2 && strstr(path2, S.only));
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
    if (!selected(path, path2)) return true;
    const long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    recordcount();
    logcall(op, path, path2);
    if (S.at <= 0 || (n != S.at && !(S.sticky && n > S.at))) return true;
    switch (S.mode) {
    case KILL:
        syscall(SYS_kill, getpid(), SIGKILL);
        return true;
    case ENOSPC_MODE:
        errno = ENOSPC;
        return false;
    case EIO_MODE:
        errno = EIO;
        return false;
    case DELAY:
        pause_until_released();
        return true;
    default:
        return true;
    }
}

// A call on a descriptor counts when it names a regular file other than the standard streams.
bool gatefd(const char* op, int fd)
{
    setup();
    if (fd <= 2) return true;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    char path[PATH_MAX];
    path[0] = '\0';
    if (S.only || S.logfd >= 0) fdpath(fd, path, sizeof path);
    return gate(op, path);
}

// A path relative to a directory descriptor, for the log and the filter.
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

bool creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool hasmode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <class F>
F next(F&, const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name)                                 \
    static decltype(&::name) real_##name = nullptr; \
    if (!real_##name) real_##name = next(real_##name, #name)

}  // namespace

extern "C" {

// The fortified opens are declared only in fortified builds.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

// Opening: counted when the call may create or truncate.

#define OPENWRAPPER(name)                                                   \
    int name(const char* path, int flags, ...)                              \
    {                                                                       \
        mode_t mode = 0;                                                    \
        if (hasmode(flags)) {                                               \
            va_list ap;                                                     \
            va_start(ap, flags);                                            \
            mode = mode_t(va_arg(ap, int));                                 \
            va_end(ap);                                                     \
        }                                                                   \
        REAL(name);                                                         \
        if (creates(flags) && !gate(#name, path)) return -1;                \
        return real_##name(path, flags, mode);                              \
    }
OPENWRAPPER(open)
OPENWRAPPER(open64)

#define OPENATWRAPPER(name)                                                 \
    int name(int dirfd, const char* path, int flags, ...)                   \
    {                                                                       \
        mode_t mode = 0;                                                    \
        if (hasmode(flags)) {                                               \
            va_list ap;                                                     \
            va_start(ap, flags);                                            \
            mode = mode_t(va_arg(ap, int));                                 \
            va_end(ap);                                                     \
        }                                                                   \
        REAL(name);                                                         \
        char buf[PATH_MAX];                                                 \
        if (creates(flags) && !gate(#name, atpath(dirfd, path, buf, sizeof buf))) return -1; \
        return real_##name(dirfd, path, flags, mode);                       \
    }
OPENATWRAPPER(openat)
OPENATWRAPPER(openat64)

// The fortified opens never carry a mode (O_CREAT goes to the plain ones).
int __open_2(const char* path, int flags)
{
    REAL(__open_2);
    if (creates(flags) && !gate("__open_2", path)) return -1;
    return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags)
{
    REAL(__open64_2);
    if (creates(flags) && !gate("__open64_2", path)) return -1;
    return real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    REAL(__openat_2);
    char buf[PATH_MAX];
    if (creates(flags) && !gate("__openat_2", atpath(dirfd, path, buf, sizeof buf))) return -1;
    return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    REAL(__openat64_2);
    char buf[PATH_MAX];
    if (creates(flags) && !gate("__openat64_2", atpath(dirfd, path, buf, sizeof buf))) return -1;
    return real___openat64_2(dirfd, path, flags);
}

int creat(const char* path, mode_t mode)
{
    REAL(creat);
    if (!gate("creat", path)) return -1;
    return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode)
{
    REAL(creat64);
    if (!gate("creat64", path)) return -1;
    return real_creat64(path, mode);
}

// A stream opened for writing creates or truncates its file; the stream's
// own writes happen inside the C library and are not seen here.
static bool streamwrites(const char* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a')); }

FILE* fopen(const char* path, const char* mode)
{
    REAL(fopen);
    if (streamwrites(mode) && !gate("fopen", path)) return nullptr;
    return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    REAL(fopen64);
    if (streamwrites(mode) && !gate("fopen64", path)) return nullptr;
    return real_fopen64(path, mode);
}

// Writing.

ssize_t write(int fd, const void* buf, size_t n)
{
    REAL(write);
    if (!gatefd("write", fd)) return -1;
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at)
{
    REAL(pwrite);
    if (!gatefd("pwrite", fd)) return -1;
    return real_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at)
{
    REAL(pwrite64);
    if (!gatefd("pwrite64", fd)) return -1;
    return real_pwrite64(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt)
{
    REAL(writev);
    if (!gatefd("writev", fd)) return -1;
    return real_writev(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t at)
{
    REAL(pwritev);
    if (!gatefd("pwritev", fd)) return -1;
    return real_pwritev(fd, iov, cnt, at);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off64_t at)
{
    REAL(pwritev64);
    if (!gatefd("pwritev64", fd)) return -1;
    return real_pwritev64(fd, iov, cnt, at);
}

ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t at, int flags)
{
    REAL(pwritev2);
    if (!gatefd("pwritev2", fd)) return -1;
    return real_pwritev2(fd, iov, cnt, at, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int cnt, off64_t at, int flags)
{
    REAL(pwritev64v2);
    if (!gatefd("pwritev64v2", fd)) return -1;
    return real_pwritev64v2(fd, iov, cnt, at, flags);
}

// Making durable.

int fsync(int fd)
{
    REAL(fsync);
    if (fd > 2) {
        char path[PATH_MAX];
        fdpath(fd, path, sizeof path);
        if (!gate("fsync", path)) return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    if (fd > 2) {
        char path[PATH_MAX];
        fdpath(fd, path, sizeof path);
        if (!gate("fdatasync", path)) return -1;
    }
    return real_fdatasync(fd);
}

int sync_file_range(int fd, off64_t at, off64_t n, unsigned int flags)
{
    REAL(sync_file_range);
    if (!gatefd("sync_file_range", fd)) return -1;
    return real_sync_file_range(fd, at, n, flags);
}

// Sizes.

int ftruncate(int fd, off_t len)
{
    REAL(ftruncate);
    if (!gatefd("ftruncate", fd)) return -1;
    return real_ftruncate(fd, len);
}

int ftruncate64(int fd, off64_t len)
{
    REAL(ftruncate64);
    if (!gatefd("ftruncate64", fd)) return -1;
    return real_ftruncate64(fd, len);
}

int truncate(const char* path, off_t len)
{
    REAL(truncate);
    if (!gate("truncate", path)) return -1;
    return real_truncate(path, len);
}

int truncate64(const char* path, off64_t len)
{
    REAL(truncate64);
    if (!gate("truncate64", path)) return -1;
    return real_truncate64(path, len);
}

int fallocate(int fd, int mode, off_t at, off_t len)
{
    REAL(fallocate);
    if (!gatefd("fallocate", fd)) return -1;
    return real_fallocate(fd, mode, at, len);
}

int fallocate64(int fd, int mode, off64_t at, off64_t len)
{
    REAL(fallocate64);
    if (!gatefd("fallocate64", fd)) return -1;
    return real_fallocate64(fd, mode, at, len);
}

// posix_fallocate reports its error as the return value, not in errno.
int posix_fallocate(int fd, off_t at, off_t len)
{
    REAL(posix_fallocate);
    if (!gatefd("posix_fallocate", fd)) return errno;
    return real_posix_fallocate(fd, at, len);
}

int posix_fallocate64(int fd, off64_t at, off64_t len)
{
    REAL(posix_fallocate64);
    if (!gatefd("posix_fallocate64", fd)) return errno;
    return real_posix_fallocate64(fd, at, len);
}

// Names.

int rename(const char* from, const char* to)
{
    REAL(rename);
    if (!gate("rename", from, to)) return -1;
    return real_rename(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to)
{
    REAL(renameat);
    char b1[PATH_MAX], b2[PATH_MAX];
    if (!gate("renameat", atpath(fromdir, from, b1, sizeof b1), atpath(todir, to, b2, sizeof b2))) return -1;
    return real_renameat(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags)
{
    REAL(renameat2);
    char b1[PATH_MAX], b2[PATH_MAX];
    if (!gate("renameat2", atpath(fromdir, from, b1, sizeof b1), atpath(todir, to, b2, sizeof b2))) return -1;
    return real_renameat2(fromdir, from, todir, to, flags);
}

int unlink(const char* path)
{
    REAL(unlink);
    if (!gate("unlink", path)) return -1;
    return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    REAL(unlinkat);
    char buf[PATH_MAX];
    if (!gate("unlinkat", atpath(dirfd, path, buf, sizeof buf))) return -1;
    return real_unlinkat(dirfd, path, flags);
}

int remove(const char* path)
{
    REAL(remove);
    if (!gate("remove", path)) return -1;
    return real_remove(path);
}

int mkdir(const char* path, mode_t mode)
{
    REAL(mkdir);
    if (!gate("mkdir", path)) return -1;
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
    REAL(mkdirat);
    char buf[PATH_MAX];
    if (!gate("mkdirat", atpath(dirfd, path, buf, sizeof buf))) return -1;
    return real_mkdirat(dirfd, path, mode);
}

}  // extern "C"
