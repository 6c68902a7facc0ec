#include "safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdflayout.h"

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
    static bool registered = false;
    if (!registered) registered = std::atexit(removeopen) == 0;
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
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockfile(fd, false)) removed |= unlink(path.c_str()) == 0;
        close(fd);
    }
    if (removed) syncfolder(final);
}

std::string errnotext(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

uint32_t bigendian(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return __builtin_bswap32(u);
}

}  // namespace

bool lockfile(int fd, bool wait)
{
    struct flock lk;
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

bool syncfolder(const std::string& path)
{
    const int fd = open(folderof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool syncfile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string safebegin(const std::string& final, SafeFile& f)
{
    removestale(final);
    f.final = final;
    f.partial = final + ".partial-" + std::to_string(getpid());
    // A clean-up by another run could take the name between its creation and
    // the lock: then the name no longer leads to the locked file; try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(f.partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return std::strerror(errno);
        struct stat held, named;
        if (lockfile(fd, false) && fstat(fd, &held) == 0 && stat(f.partial.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            f.lockfd = fd;
            track(&f);
            return "";
        }
        close(fd);
    }
    return f.partial + ": cannot lock";
}

std::string safecommit(SafeFile& f)
{
    std::string why;
    if (fsync(f.lockfd) != 0)
        why = errnotext("fsync");
    else if (rename(f.partial.c_str(), f.final.c_str()) != 0)
        why = errnotext("rename");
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
