#include "safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdflayout.h"
#include "fatal.h"
#include "restartlock.h"

namespace {

// The partial files this run still owns; removed at any exit that comes
// before their commit. A killed run leaves them to the next run's clean-up.
const int MAXOPEN = 4;
SafeFile* OPEN[MAXOPEN] = {nullptr};

void removeopen()
{
    for (SafeFile*& f : OPEN)
        if (f != nullptr) {
            unlink(f->partial.c_str());
            f = nullptr;
        }
}

void track(SafeFile* f)
{
    // Registered anew with every file begun: exit runs handlers and the
    // destructors of static objects in the reverse order of their making, so
    // the clean-up comes before the destructor of every SafeFile begun so far.
    std::atexit(removeopen);
    for (SafeFile*& slot : OPEN)
        if (slot == nullptr) {
            slot = f;
            return;
        }
}

void untrack(SafeFile* f)
{
    for (SafeFile*& slot : OPEN)
        if (slot == f) slot = nullptr;
}

std::string folderof(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseof(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What tells this run's partial files from every other run's: the host, the
// pid namespace (containers number their processes alike) and the pid, then
// a random token.
std::string hostname()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    for (char* c = host; *c; ++c)
        if (*c == '/' || *c == '-') *c = '_';
    return host;
}

unsigned long long pidnamespace()
{
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

std::string runtag()
{
    uint64_t token = 0;
    if (getrandom(&token, sizeof token, GRND_NONBLOCK) != ssize_t(sizeof token)) {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        token = uint64_t(t.tv_nsec) * 2654435761u ^ uint64_t(t.tv_sec) ^ uint64_t(getpid()) << 32;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "-%llu-%d-%016llx", pidnamespace(), int(getpid()),
                  static_cast<unsigned long long>(token));
    return hostname() + buf;
}

// Without locks, a partial file is known stale only by its name: made on
// this host, in this pid namespace, by a process that is gone.
bool deadrun(const std::string& tag)
{
    const std::string mine = hostname() + "-" + std::to_string(pidnamespace()) + "-";
    if (tag.compare(0, mine.size(), mine) != 0) return false;
    const int pid = std::atoi(tag.c_str() + mine.size());
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Partial files of `final` whose run is gone: nobody holds their lock.
void removestale(const std::string& final)
{
    const std::string folder = folderof(final);
    const std::string prefix = baseof(final) + ".partial-";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) stale.push_back(e->d_name);
    closedir(dir);
    bool removed = false;
    for (const std::string& name : stale) {
        const std::string path = folder + "/" + name;
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const bool unheld = lockfile(fd, false);
            const int err = errno;
            if (unheld || (nolocks(err) && deadrun(name.substr(prefix.size())))) removed |= unlink(path.c_str()) == 0;
        }
        close(fd);
    }
    if (removed) syncfolder(final);
}

std::string errnotext(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

uint32_t bigendian(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return __builtin_bswap32(u);
}

// The mode, and the group where the owner may give it, of the file about to
// be replaced: a first guess that a group reads stays readable to it. A new
// file keeps what its creation gave it (0666 less the umask).
std::string keepmode(int fd, const std::string& final)
{
    struct stat old;
    if (stat(final.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return "";
    // Where the run is no member of that group, the file keeps the run's own.
    struct stat now;
    if (fstat(fd, &now) != 0) return errnotext("fstat");
    if (now.st_gid != old.st_gid) {
        const int ignored = fchown(fd, uid_t(-1), old.st_gid);
        (void)ignored;
        if (fstat(fd, &now) != 0) return errnotext("fstat");
    }
    if ((now.st_mode & 07777) != (old.st_mode & 07777) && fchmod(fd, old.st_mode & 07777) != 0)
        return errnotext("chmod");
    return "";
}

}  // namespace

bool syncfolder(const std::string& path)
{
    const std::string folder = folderof(path);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!ok && (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP)) {
        static bool said = false;
        if (!said)
            notice("the file system of " + folder + " cannot sync a folder (" + std::strerror(err) +
                   "); each file's own sync before its rename stands");
        said = true;
        return true;
    }
    errno = err;
    return ok;
}

bool writeall(int fd, const void* data, std::size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

bool readall(int fd, void* data, std::size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool syncfile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

long long filebytes(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string safebegin(const std::string& final, SafeFile& f)
{
    removestale(final);
    f.final = final;
    // A clean-up by another run could take the name between its creation and
    // the lock: then the name no longer leads to the locked file; try again
    // under a new name. An existing file is never opened for writing.
    for (int attempt = 0; attempt < 8; ++attempt) {
        f.partial = final + ".partial-" + runtag();
        const int fd = open(f.partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        // The lines before say which file: the cause alone, as netCDF's create would give it.
        if (fd < 0) return std::strerror(errno);
        if (!lockfile(fd, false)) {
            const int err = errno;
            if (!(nolocks(err) && unlockedallowed(folderof(final)))) {
                unlink(f.partial.c_str());
                close(fd);
                return "cannot lock " + f.partial + ": " + std::strerror(err) +
                       (nolocks(err) ? std::string("; ") + NOLOCKADVICE : std::string());
            }
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(f.partial.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            f.lockfd = fd;
            track(&f);
            return "";
        }
        close(fd);
    }
    return "cannot create " + f.partial + ": the name was taken or removed at every attempt";
}

std::string safecommit(SafeFile& f)
{
    std::string why = keepmode(f.lockfd, f.final);
    if (why.empty() && fsync(f.lockfd) != 0) why = errnotext("fsync");
    if (why.empty() && rename(f.partial.c_str(), f.final.c_str()) != 0) why = errnotext("rename");
    if (!why.empty()) {
        safediscard(f);
        return why;
    }
    untrack(&f);
    close(f.lockfd);
    f.lockfd = -1;
    if (!syncfolder(f.final)) return errnotext("fsync of the folder");
    return "";
}

void safediscard(SafeFile& f)
{
    untrack(&f);
    unlink(f.partial.c_str());
    if (f.lockfd >= 0) close(f.lockfd);
    f.lockfd = -1;
}

NetcdfCommit commitnetcdf(int ncid, SafeFile& f, const char* var, const float* values, long n)
{
    NetcdfCommit c;
    c.status = nc_sync(ncid);
    if (c.status != NC_NOERR) {
        c.failedcall = "nc_sync";
        return c;
    }
    c.status = nc_close(ncid);
    if (c.status != NC_NOERR) {
        c.failedcall = "nc_close";
        return c;
    }
    c.why = checkwritten(f.partial, var, values, n);
    if (c.why.empty()) c.why = safecommit(f);
    return c;
}

std::string checkwritten(const std::string& path, const char* var, const float* values, long n)
{
    FileLayout layout;
    if (!readlayout(path, layout)) return "written file has no readable header";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errnotext("stat");
    if (st.st_size < layout.declared)
        return "written file holds " + std::to_string(st.st_size) + " bytes, its header declares " +
               std::to_string(layout.declared);

    const VarExtent* v = nullptr;
    for (const VarExtent& e : layout.vars)
        if (e.name == var) v = &e;
    if (v == nullptr || n < 0) return std::string("written file lacks ") + var;
    // The last block netCDF wrote holds the end of the last variable written.
    const long k = n < 65536 ? n : 65536;
    std::vector<uint32_t> expect(k), got(k);
    for (long i = 0; i < k; ++i) expect[i] = bigendian(values[n - k + i]);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnotext("open");
    const std::size_t bytes = sizeof(uint32_t) * std::size_t(k);
    const ssize_t r = pread(fd, got.data(), bytes, off_t(v->begin + 4 * (n - k)));
    close(fd);
    if (r != ssize_t(bytes) || std::memcmp(got.data(), expect.data(), bytes) != 0)
        return std::string("written file does not read back: ") + var;
    return "";
}
