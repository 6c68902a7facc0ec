// floor_raw: the converter's input and output bytes without netCDF, as the
// machine's limit for its run time. It finds each variable in the classic or
// 64-bit-offset header of the four inputs, reads the same values the converter
// reads with one pread each straight into the arrays, byte-swaps them in place,
// and writes a first-guess file of the same size: the header bytes of a
// first-guess file written before (TEMPLATE), then each variable's big-endian
// values at the offset that header gives, all in one pwritev.
//
// usage: floor_raw [--fsync] GRIDCRO2D METCRO2D METCRO3D RESTART RECORD TEMPLATE OUTFILE
//   RECORD: met record of the cycle hour, counted from 0
//   --fsync: write under OUTFILE.partial-<pid>, fsync it, rename it to OUTFILE
//            and fsync the folder, as a whole-or-nothing output is written

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdflayout.h"

namespace {

[[noreturn]] void fail(const std::string& what, const char* why)
{
    std::fprintf(stderr, "floor_raw: %s: %s\n", what.c_str(), why);
    std::exit(1);
}

// ---------------------------------------------------------------- classic header
// What the floor takes of a header: dimension lengths, and each variable's
// type, shape and offset (common/cdflayout.h).

// A fixed variable's bytes of one index of its first dimension; a record
// variable's bytes of one record.
uint64_t slab(const FileLayout& l, const VarExtent& v)
{
    uint64_t n = uint64_t(valuebytes(v.type));
    for (size_t d = 1; d < v.dimids.size(); ++d) n *= uint64_t(l.dims[size_t(v.dimids[d])].length);
    return n;
}

void preadall(int fd, void* dest, size_t n, uint64_t offset, const std::string& what)
{
    char* p = static_cast<char*>(dest);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(what, std::strerror(errno));
        if (got == 0) fail(what, "file ends before the data");
        p += got;
        n -= size_t(got);
        offset += uint64_t(got);
    }
}

// The header of an open file, read in one pread unless it is longer than the
// first guess of its length.
FileLayout readheader(int fd, const std::string& path, std::vector<unsigned char>& buf)
{
    FileLayout l;
    for (size_t len = 64 * 1024;; len *= 4) {
        buf.resize(len);
        ssize_t got = -1;
        do got = pread(fd, buf.data(), len, 0);
        while (got < 0 && errno == EINTR);
        if (got < 0) fail(path, std::strerror(errno));
        const bool parsed = parselayout(buf.data(), size_t(got), l);
        if (l.format != 1 && l.format != 2) fail(path, "not a classic or 64-bit-offset netCDF file");
        if (parsed) return l;
        // A header that wants more than was read: read more, unless that was the whole file.
        if (l.declared <= got) fail(path, "header cannot be parsed");
        if (size_t(got) < len) fail(path, "header cut short");
    }
}

size_t dimlength(const FileLayout& l, const char* name, const std::string& path)
{
    for (const DimExtent& d : l.dims)
        if (d.name == name) return size_t(d.length);
    fail(path + " " + name, "no such dimension");
}

const VarExtent& variable(const FileLayout& l, const char* name, const std::string& path)
{
    for (const auto& v : l.vars)
        if (v.name == name) return v;
    fail(path + " " + name, "no such variable");
}

// Where the values of one record of a variable start.
uint64_t recordoffset(const FileLayout& l, const VarExtent& v, size_t record)
{
    return uint64_t(v.begin) + record * (v.record ? uint64_t(l.recsize) : slab(l, v));
}

// Where the first variable's data begins: what the header takes, padding included.
uint64_t datastart(const FileLayout& l)
{
    uint64_t start = UINT64_MAX;
    for (const auto& v : l.vars) start = std::min(start, uint64_t(v.begin));
    return start;
}

void swap4(void* data, size_t n)
{
    uint32_t* w = static_cast<uint32_t*>(data);
    for (size_t i = 0; i < n; ++i) w[i] = __builtin_bswap32(w[i]);
}

// The first n values of one record of a 4-byte variable, in native byte order.
void readvalues(int fd, const FileLayout& l, const std::string& path, const char* name, size_t record, size_t n,
                void* dest)
{
    const VarExtent& v = variable(l, name, path);
    if (valuebytes(v.type) != 4 || n * 4 > slab(l, v)) fail(path + " " + name, "not of the expected type and shape");
    preadall(fd, dest, n * 4, recordoffset(l, v, record), path + " " + name);
    swap4(dest, n);
}

struct Input {
    int fd;
    FileLayout layout;
    std::string path;
};

Input openinput(const char* path, std::vector<unsigned char>& headerbuf)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) fail(path, std::strerror(errno));
    return {fd, readheader(fd, path, headerbuf), path};
}

void closefd(int fd, const std::string& what)
{
    if (close(fd) != 0) fail(what, std::strerror(errno));
}

// Fields as the converter allocates them: backed by huge pages where offered,
// so filling them costs few page faults. Left uninitialised: a read fills them.
struct Free {
    void operator()(float* p) const { std::free(p); }
};

std::unique_ptr<float[], Free> field(size_t n)
{
    const size_t huge = size_t(1) << 21;
    const size_t bytes = (n * sizeof(float) + huge - 1) & ~(huge - 1);
    float* p = static_cast<float*>(std::aligned_alloc(huge, bytes));
    if (p == nullptr) fail("field", "cannot allocate");
    madvise(p, bytes, MADV_HUGEPAGE);
    return std::unique_ptr<float[], Free>(p);
}

// One piece of the output file: bytes for [offset, offset + len).
struct Piece {
    uint64_t offset;
    const void* data;
    size_t len;
};

void writeall(int fd, std::vector<Piece> pieces, const std::string& what)
{
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    static const char zeros[4096] = {};
    std::vector<iovec> iov;
    uint64_t at = 0;
    for (const auto& p : pieces) {
        if (p.offset < at) fail(what, "variables overlap");
        if (p.offset - at > sizeof zeros) fail(what, "gap between variables larger than expected");
        if (p.offset > at) iov.push_back({const_cast<char*>(zeros), size_t(p.offset - at)});
        iov.push_back({const_cast<void*>(p.data), p.len});
        at = p.offset + p.len;
    }
    size_t first = 0;
    uint64_t offset = 0;
    while (first < iov.size()) {
        const int count = int(std::min<size_t>(iov.size() - first, IOV_MAX));
        ssize_t done = pwritev(fd, iov.data() + first, count, off_t(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) fail(what, std::strerror(errno));
        offset += uint64_t(done);
        while (first < iov.size() && size_t(done) >= iov[first].iov_len) done -= ssize_t(iov[first++].iov_len);
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= size_t(done);
        }
    }
}

void syncfd(int fd, const std::string& what)
{
    if (fsync(fd) != 0) fail(what, std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv)
{
    const bool durable = argc > 1 && std::strcmp(argv[1], "--fsync") == 0;
    if (argc != 8 + durable) {
        std::fprintf(stderr,
                     "usage: floor_raw [--fsync] GRIDCRO2D METCRO2D METCRO3D RESTART RECORD TEMPLATE OUTFILE\n");
        return 2;
    }
    char** arg = argv + 1 + durable;
    const size_t record = std::strtoul(arg[4], nullptr, 10);
    const std::string templatepath = arg[5], outpath = arg[6];
    std::vector<unsigned char> headerbuf;

    // Grid file: the surface fields of the first record, first layer.
    Input in = openinput(arg[0], headerbuf);
    const size_t ncol = dimlength(in.layout, "COL", in.path), nrow = dimlength(in.layout, "ROW", in.path);
    const size_t n2 = ncol * nrow;
    auto lat = field(n2), lon = field(n2), ht = field(n2), msfx2 = field(n2 + ncol), psfc = field(n2);
    readvalues(in.fd, in.layout, in.path, "LAT", 0, n2, lat.get());
    readvalues(in.fd, in.layout, in.path, "LON", 0, n2, lon.get());
    readvalues(in.fd, in.layout, in.path, "HT", 0, n2, ht.get());
    readvalues(in.fd, in.layout, in.path, "MSFX2", 0, n2, msfx2.get());
    closefd(in.fd, in.path);

    // Restart file: layer count first, since the 3-D fields are sized by it.
    Input res = openinput(arg[3], headerbuf);
    const size_t nlay = dimlength(res.layout, "LAY", res.path);
    const size_t n3 = n2 * nlay;

    in = openinput(arg[1], headerbuf);
    readvalues(in.fd, in.layout, in.path, "PRSFC", record, n2, psfc.get());
    closefd(in.fd, in.path);

    auto pres = field(n3), dens = field(n3), densj = field(n3), zh = field(n3), zf = field(n3), ta = field(n3),
         qv = field(n3), no2 = field(n3);
    in = openinput(arg[2], headerbuf);
    readvalues(in.fd, in.layout, in.path, "PRES", record, n3, pres.get());
    readvalues(in.fd, in.layout, in.path, "DENS", record, n3, dens.get());
    readvalues(in.fd, in.layout, in.path, "DENSA_J", record, n3, densj.get());
    readvalues(in.fd, in.layout, in.path, "ZH", record, n3, zh.get());
    readvalues(in.fd, in.layout, in.path, "ZF", record, n3, zf.get());
    readvalues(in.fd, in.layout, in.path, "TA", record, n3, ta.get());
    readvalues(in.fd, in.layout, in.path, "QV", record, n3, qv.get());
    closefd(in.fd, in.path);

    int32_t tflag[2] = {0, 0};
    readvalues(res.fd, res.layout, res.path, "NO2", 0, n3, no2.get());
    readvalues(res.fd, res.layout, res.path, "TFLAG", 0, 2, tflag);
    closefd(res.fd, res.path);

    // The values are now the program's: nothing may fold the swaps below into the ones above.
    asm volatile("" ::: "memory");

    // First-guess file: the template's header, then record 0 of each variable.
    const int tfd = open(templatepath.c_str(), O_RDONLY);
    if (tfd < 0) fail(templatepath, std::strerror(errno));
    const FileLayout out = readheader(tfd, templatepath, headerbuf);
    closefd(tfd, templatepath);
    if (dimlength(out, "west-east", templatepath) != ncol || dimlength(out, "south-north", templatepath) != nrow ||
        dimlength(out, "lev", templatepath) != nlay)
        fail(templatepath, "not a first guess of this grid");
    const uint64_t headerlen = datastart(out);
    if (headerlen > headerbuf.size()) fail(templatepath, "header longer than read");

    // The last staggered row of DXY_MC holds the fill value; "time" holds the fill value too.
    const float fill = 9.9692099683868690e+36f;
    std::fill(msfx2.get() + n2, msfx2.get() + n2 + ncol, fill);
    int32_t timefill = -2147483647;
    struct {
        const char* name;
        void* data;
        size_t n;
    } const writes[] = {
        {"XLAT", lat.get(), n2},  {"XLONG", lon.get(), n2}, {"SZ", ht.get(), n2},
        {"PSFC", psfc.get(), n2}, {"ZNU", zf.get(), nlay},  {"DXY_MC", msfx2.get(), n2 + ncol},
        {"time", &timefill, 1},   {"PSOL", dens.get(), n3}, {"PDASH", pres.get(), n3},
        {"TA", ta.get(), n3},     {"QV", qv.get(), n3},     {"NO2", no2.get(), n3},
    };
    std::vector<Piece> pieces = {{0, headerbuf.data(), size_t(headerlen)}};
    for (const auto& w : writes) {
        const VarExtent& v = variable(out, w.name, templatepath);
        if (valuebytes(v.type) != 4 || w.n * 4 != slab(out, v)) fail(templatepath + " " + w.name, "shape differs");
        swap4(w.data, w.n);
        pieces.push_back({recordoffset(out, v, 0), w.data, w.n * 4});
    }

    const std::string writepath = durable ? outpath + ".partial-" + std::to_string(getpid()) : outpath;
    const int fd = open(writepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail(writepath, std::strerror(errno));
    writeall(fd, pieces, writepath);
    if (durable) syncfd(fd, writepath);
    closefd(fd, writepath);
    if (durable) {
        if (rename(writepath.c_str(), outpath.c_str()) != 0) fail(outpath, std::strerror(errno));
        const size_t slash = outpath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : outpath.substr(0, slash);
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd < 0) fail(dir, std::strerror(errno));
        syncfd(dfd, dir);
        closefd(dfd, dir);
    }

    std::printf("floor_raw %zu x %zu x %zu, TFLAG %d %d, wrote %s\n", ncol, nrow, nlay, int(tflag[0]), int(tflag[1]),
                outpath.c_str());
    return 0;
}
