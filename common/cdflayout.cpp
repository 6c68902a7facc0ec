#include "cdflayout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace {

// Bounds far beyond the headers of CMAQ's and GSI's files (a few kilobytes); a
// header beyond them is taken as damaged. They keep a damaged count from making
// the parse run through a large file or hold much memory.
constexpr long long MAXHEADER = 4LL << 20;  // bytes a header may take
constexpr std::uint64_t MAXNAME = 256;      // bytes of a name (netCDF's longest)
constexpr std::uint64_t MAXVARDIMS = 1024;  // dimensions of one variable (netCDF's most)

// Tags of the header's lists.
constexpr std::uint32_t DIMENSIONTAG = 10, VARIABLETAG = 11, ATTRIBUTETAG = 12;

// valuebytes of a type as the header stores it.
int typesize(std::uint32_t type) { return type > 11 ? 0 : valuebytes(int(type)); }

long long satadd(long long a, long long b)
{
    long long r;
    return __builtin_add_overflow(a, b, &r) ? LLONG_MAX : r;
}

long long satmul(long long a, long long b)
{
    long long r;
    return __builtin_mul_overflow(a, b, &r) ? LLONG_MAX : r;
}

// Values' bytes, without padding.
long long databytes(const VarExtent& v) { return satmul(v.values, typesize(std::uint32_t(v.type))); }

// The header, read through a window of the file (or held whole in memory,
// with no file), never past the file's end nor past MAXHEADER.
struct HeaderStream {
    int fd = -1;  // -1: the window holds every byte there is
    const unsigned char* window = nullptr;
    long long limit = 0;  // offset the header may not pass
    long long pos = 0;    // offset of the next byte to take
    long long start = 0;  // offset of window[0]
    long long have = 0;   // bytes held in the window
    int version = 0;      // 1, 2 or 5
    long long filesize = 0;
    long long wanted = 0;                        // end of a part of the header that lies past the file's end
    std::vector<unsigned char> buffer;           // the window, when read from a file
    std::vector<HeaderField>* fields = nullptr;  // where the fields are noted, when asked for
    std::string owner;                           // what the fields being read belong to, when noted
    std::string damage;                          // a count no header holds, as FileLayout::damage
};

// Notes the field of `width` bytes just taken: `what`, its index, and whom it belongs to.
void mark(HeaderStream& h, int width, const char* what, long long index = -1)
{
    if (!h.fields) return;
    std::string text = what;
    if (index >= 0) text += " " + std::to_string(index);
    if (!h.owner.empty()) text += " of " + h.owner;
    h.fields->push_back({std::size_t(h.pos - width), width, text});
}

// Notes a part of the header that would end at `end`: past the file's end, the
// file is cut short inside its header.
void pastend(HeaderStream& h, long long end)
{
    if (h.limit == h.filesize && end > h.filesize) h.wanted = std::max(h.wanted, end);
}

// The next n bytes (at most the window's size), or null when they are not there.
const unsigned char* take(HeaderStream& h, long long n)
{
    if (n > h.limit - h.pos) {
        pastend(h, satadd(h.pos, n));
        return nullptr;
    }
    if (h.pos + n > h.start + h.have) {
        if (h.fd < 0) return nullptr;
        const long long want = std::min(static_cast<long long>(h.buffer.size()), h.limit - h.pos);
        long long got = 0;
        while (got < want) {
            const ssize_t r = pread(h.fd, h.buffer.data() + got, std::size_t(want - got), off_t(h.pos + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += r;
        }
        h.start = h.pos;
        h.have = got;
        if (got < n) return nullptr;
    }
    const unsigned char* p = h.window + (h.pos - h.start);
    h.pos += n;
    return p;
}

bool skip(HeaderStream& h, std::uint64_t n)
{
    if (n > std::uint64_t(h.limit - h.pos)) {
        pastend(h, satadd(h.pos, static_cast<long long>(std::min<std::uint64_t>(n, LLONG_MAX))));
        return false;
    }
    h.pos += static_cast<long long>(n);
    return true;
}

// Big-endian unsigned integers of 4 and 8 bytes.
bool getu32(HeaderStream& h, std::uint32_t& v)
{
    const unsigned char* p = take(h, 4);
    if (!p) return false;
    v = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    return true;
}

bool getu64(HeaderStream& h, std::uint64_t& v)
{
    std::uint32_t hi, lo;
    if (!getu32(h, hi) || !getu32(h, lo)) return false;
    v = std::uint64_t(hi) << 32 | lo;
    return true;
}

// A count or length: 8 bytes in the 64-bit data format, 4 in the others.
bool getcount(HeaderStream& h, std::uint64_t& v, const char* what, long long index = -1)
{
    if (h.version == 5) {
        if (!getu64(h, v)) return false;
    } else {
        std::uint32_t v32;
        if (!getu32(h, v32)) return false;
        v = v32;
    }
    mark(h, h.version == 5 ? 8 : 4, what, index);
    return true;
}

// A field of 4 bytes in every format (a type, a classic offset).
bool getfield32(HeaderStream& h, std::uint32_t& v, const char* what)
{
    if (!getu32(h, v)) return false;
    mark(h, 4, what);
    return true;
}

long long clamped(std::uint64_t v) { return v > std::uint64_t(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v); }

// A name, padded to whole words; kept where name is given.
bool getname(HeaderStream& h, std::string* name)
{
    std::uint64_t n;
    if (!getcount(h, n, "name length") || n > MAXNAME) return false;
    const unsigned char* p = take(h, static_cast<long long>((n + 3) / 4 * 4));
    if (!p) return false;
    if (name) name->assign(reinterpret_cast<const char*>(p), std::size_t(n));
    return true;
}

// A list's tag and count. An empty list may carry any tag, as netCDF reads it.
// Each entry takes at least two counts; a count of more entries than the rest
// of a header can hold is damage: netCDF sizes its tables by the count before
// it reads an entry, and a table it cannot have crashes it.
bool getlist(HeaderStream& h, std::uint32_t tag, std::uint64_t& count, const char* what, const char* entries)
{
    std::uint32_t t;
    if (!getu32(h, t) || !getcount(h, count, what)) return false;
    if (count == 0) return true;
    const std::uint64_t least = h.version == 5 ? 16 : 8;
    if (count > std::uint64_t(MAXHEADER - std::min(h.pos, MAXHEADER)) / least) {
        h.damage = std::to_string(count) + " " + entries;
        return false;
    }
    return t == tag;
}

// An attribute list of h.owner, passed over: each attribute takes at least 12
// bytes, so a damaged count ends at the header's limit.
bool skipattributes(HeaderStream& h)
{
    std::uint64_t count;
    if (!getlist(h, ATTRIBUTETAG, count, "attribute count", "attributes")) return false;
    const std::string owner = h.owner;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (h.fields) h.owner = "attribute " + std::to_string(i) + " of " + owner;
        std::uint32_t type;
        std::uint64_t nelems;
        if (!getname(h, nullptr) || !getfield32(h, type, "type") || !getcount(h, nelems, "value count")) return false;
        const int size = typesize(type);
        if (size == 0 || nelems > std::uint64_t(h.limit) / std::uint64_t(size)) return false;
        if (!skip(h, (nelems * std::uint64_t(size) + 3) / 4 * 4)) return false;
    }
    h.owner = owner;
    return true;
}

// Dimension names and lengths; 0 marks the record dimension.
bool getdimensions(HeaderStream& h, std::vector<DimExtent>& dims)
{
    std::uint64_t count;
    if (!getlist(h, DIMENSIONTAG, count, "dimension count", "dimensions")) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (h.fields) h.owner = "dimension " + std::to_string(i);
        DimExtent d;
        std::uint64_t len;
        if (!getname(h, &d.name) || !getcount(h, len, "length")) return false;
        d.length = clamped(len);
        dims.push_back(d);
    }
    h.owner.clear();
    return true;
}

// One variable: its shape from the dimensions it names, its type and begin.
// The stored vsize is not used: netCDF computes it from the shape, as here.
bool getvariable(HeaderStream& h, const std::vector<DimExtent>& dims, VarExtent& v)
{
    std::uint64_t ndims;
    if (!getname(h, &v.name) || !getcount(h, ndims, "rank") || ndims > MAXVARDIMS) return false;
    v.values = 1;
    for (std::uint64_t d = 0; d < ndims; ++d) {
        std::uint64_t dimid;
        if (!getcount(h, dimid, "dimension id", static_cast<long long>(d)) || dimid >= dims.size()) return false;
        v.dimids.push_back(int(dimid));
        const long long len = dims[std::size_t(dimid)].length;
        if (len == 0) {
            // Only the first dimension may be the record dimension.
            if (d != 0) return false;
            v.record = true;
        } else {
            v.values = satmul(v.values, len);
        }
    }
    std::uint32_t type;
    std::uint64_t vsize;
    if (!skipattributes(h) || !getfield32(h, type, "type") || typesize(type) == 0 || !getcount(h, vsize, "size"))
        return false;
    v.type = int(type);
    std::uint64_t begin;
    if (h.version == 1) {
        std::uint32_t b32;
        if (!getfield32(h, b32, "offset")) return false;
        begin = b32;
    } else if (!getu64(h, begin)) {
        return false;
    } else {
        mark(h, 8, "offset");
    }
    if (begin > std::uint64_t(LLONG_MAX)) return false;
    v.begin = static_cast<long long>(begin);
    const long long bytes = databytes(v);
    // netCDF pads every variable to whole 4-byte words.
    v.vsize = satadd(bytes, 3) / 4 * 4;
    return true;
}

// Record size and the bytes declared, from the variables and the record count.
void extents(FileLayout& layout)
{
    int nrecvars = 0;
    long long lastbytes = 0;
    layout.recsize = 0;
    for (const VarExtent& v : layout.vars) {
        if (!v.record) continue;
        ++nrecvars;
        lastbytes = databytes(v);
        layout.recsize = satadd(layout.recsize, v.vsize);
    }
    // A single record variable is not padded from one record to the next.
    if (nrecvars == 1) layout.recsize = lastbytes;

    long long records = layout.numrecs;
    if (records < 0) records = layout.format == 5 ? LLONG_MAX : 0xFFFFFFFFLL;
    layout.declared = layout.headerbytes;
    for (const VarExtent& v : layout.vars) {
        long long end = 0;
        if (!v.record)
            end = satadd(v.begin, databytes(v));
        else if (records > 0)
            end = satadd(satadd(v.begin, satmul(records - 1, layout.recsize)), databytes(v));
        layout.declared = std::max(layout.declared, end);
    }
}

bool parseheader(HeaderStream& h, FileLayout& layout);

// A header that runs past the end of the file cannot be parsed; its layout
// then declares at least the bytes the header was about to take.
bool layoutof(HeaderStream& h, FileLayout& layout)
{
    layout = FileLayout();
    h.limit = std::min(h.filesize, MAXHEADER);
    const bool parsed = parseheader(h, layout);
    if (!parsed && layout.format != 0) layout.declared = h.wanted;
    layout.damage = h.damage;
    return parsed;
}

bool parseheader(HeaderStream& h, FileLayout& layout)
{
    const unsigned char* magic = take(h, 4);
    if (!magic || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F') return true;
    if (magic[3] != 1 && magic[3] != 2 && magic[3] != 5) return false;
    h.version = magic[3];
    layout.format = h.version;

    std::uint64_t numrecs;
    if (!getcount(h, numrecs, "record count")) return false;
    const std::uint64_t streaming = h.version == 5 ? UINT64_MAX : 0xFFFFFFFFu;
    layout.numrecs = numrecs == streaming ? -1 : clamped(numrecs);

    if (!getdimensions(h, layout.dims)) return false;
    if (h.fields) h.owner = "the file";
    std::uint64_t nvars;
    if (!skipattributes(h)) return false;
    h.owner.clear();
    if (!getlist(h, VARIABLETAG, nvars, "variable count", "variables")) return false;
    for (std::uint64_t i = 0; i < nvars; ++i) {
        if (h.fields) h.owner = "variable " + std::to_string(i);
        VarExtent v;
        if (!getvariable(h, layout.dims, v)) return false;
        layout.vars.push_back(v);
    }
    layout.headerbytes = h.pos;
    // Data placed inside the header can only come from a damaged header.
    for (const VarExtent& v : layout.vars)
        if (v.begin < layout.headerbytes) return false;
    extents(layout);
    return true;
}
}  // namespace

int valuebytes(int type)
{
    static const int sizes[] = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
    return type >= 0 && type < int(sizeof sizes / sizeof sizes[0]) ? sizes[type] : 0;
}

bool readlayout(int fd, long long size, FileLayout& layout)
{
    HeaderStream h;
    h.fd = fd;
    h.filesize = size;
    h.buffer.resize(64 * 1024);
    h.window = h.buffer.data();
    return layoutof(h, layout);
}

bool parselayout(const unsigned char* bytes, std::size_t len, FileLayout& layout, std::vector<HeaderField>* fields)
{
    HeaderStream h;
    h.window = bytes;
    h.filesize = static_cast<long long>(len);
    h.have = h.filesize;
    h.fields = fields;
    if (fields) fields->clear();
    return layoutof(h, layout);
}
