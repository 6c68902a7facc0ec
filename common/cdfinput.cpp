// The files on disk: their layout read by path, and the check every input
// passes before netCDF opens it.

#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cdflayout.h"
#include "fatal.h"

namespace {

// Opens the path for reading without blocking on a FIFO or a device; -1 when it
// cannot be opened.
int openfile(const std::string& path, struct stat& st)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

[[noreturn]] void notregular(const std::string& path)
{
    std::printf("not a regular file %s\n", path.c_str());
    fatalstop();
}

}  // namespace

bool readlayout(const std::string& path, FileLayout& layout)
{
    struct stat st;
    const int fd = openfile(path, st);
    if (fd < 0) return false;
    const bool parsed = S_ISREG(st.st_mode) && readlayout(fd, st.st_size, layout);
    close(fd);
    return parsed;
}
void inputcheck(const std::string& path)
{
    // The type is known before anything is opened: opening a FIFO blocks.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) notregular(path);
    // The path may name something else by now; the open does not block either way.
    const int fd = openfile(path, st);
    if (fd < 0) return;
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        notregular(path);
    }
    FileLayout layout;
    readlayout(fd, st.st_size, layout);
    close(fd);
    if (layout.format != 0 && !layout.damage.empty()) {
        std::printf("damaged header %s declares %s, more than a header can hold\n", path.c_str(),
                    layout.damage.c_str());
        fatalstop();
    }
    if (layout.format != 0 && st.st_size < layout.declared) {
        std::printf("file cut short %s holds %lld bytes, its header declares %lld\n", path.c_str(),
                    static_cast<long long>(st.st_size), layout.declared);
        fatalstop();
    }
}

int openinput(const std::string& path, int& ncid)
{
    inputcheck(path);
    std::size_t chunk = NCBUFFERHINT;
    return nc__open(path.c_str(), NC_NOWRITE, &chunk, &ncid);
}
