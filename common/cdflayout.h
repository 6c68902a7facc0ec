#pragma once
// The layout of netCDF files of the classic family (classic, 64-bit offset,
// 64-bit data) as their header places it, and the check every input file
// passes before it is opened. netCDF reads the missing part of a classic file
// cut short as zeros without an error, so a cut file must be refused before it
// is read. One reader for the programs, the tools, the fuzzer and the raw
// benchmark floor.

#include <cstddef>
#include <string>
#include <vector>

// Buffer size asked of netCDF when a file is opened or created (nc__open,
// nc__create). With the default, a 3-D field is read in thousands of small pieces.
constexpr std::size_t NCBUFFERHINT = 256 * 1024;

// Bytes of one value of a netCDF external type, NC_BYTE (1) to NC_UINT64
// (11); 0 for any other.
int valuebytes(int type);

// One dimension as the header declares it.
struct DimExtent {
    std::string name;
    long long length = 0;  // 0 for the record dimension
};

// One variable as the header places it.
struct VarExtent {
    std::string name;
    std::vector<int> dimids;  // indices into FileLayout::dims, outermost first
    int type = 0;             // netCDF external type, NC_BYTE (1) to NC_UINT64 (11)
    long long begin = 0;      // offset of its first value (of the first record for a record variable)
    long long vsize = 0;      // bytes it takes, per record for a record variable, padded as netCDF pads it
    bool record = false;      // whether it runs along the record dimension
    long long values = 0;     // number of values, per record for a record variable
};

struct FileLayout {
    int format = 0;         // 1 classic, 2 64-bit offset, 5 64-bit data; 0 not of the classic family
    long long numrecs = 0;  // records; -1 when the header holds the streaming mark
    long long recsize = 0;  // bytes from one record to the next
    long long headerbytes = 0;
    // Bytes the file must hold: the end of the last value the header places
    // (padding after it is not counted). netCDF takes a streaming mark for
    // that many records, and so does this count. A count too large to hold is
    // the largest long long.
    long long declared = 0;
    // A list count that no header holds (more entries than 4 MiB of header,
    // far beyond any CMAQ or GSI file's, could carry), as "83886086
    // dimensions", "... variables" or "... attributes"; empty when there is
    // none. The header is then not parsed.
    std::string damage;
    std::vector<DimExtent> dims;
    std::vector<VarExtent> vars;
};

// One numeric field of a header: where it lies, its width (4 or 8 bytes,
// big-endian) and what it holds, as "record count", "dimension count",
// "name length of dimension 2", "length of dimension 2", "attribute count of
// the file", "type of attribute 0 of variable 3", "value count of ...",
// "variable count", "rank of variable 3", "dimension id 1 of variable 3",
// "type of variable 3", "size of variable 3", "offset of variable 3".
struct HeaderField {
    std::size_t offset = 0;
    int width = 0;
    std::string what;
};

// Reads the layout from the file's header. A file that is not of the classic
// family (netCDF-4/HDF5, anything else) gives format 0 and nothing more.
// Returns false when the file cannot be read or its header cannot be parsed;
// a header cut short by the file's end then declares at least the bytes its
// next part would take.
bool readlayout(const std::string& path, FileLayout& layout);

// The same from an open regular file of `size` bytes, read from its start.
bool readlayout(int fd, long long size, FileLayout& layout);

// The same from bytes held in memory, taken as the whole file: a header that
// runs past them is cut short, and its layout declares at least the bytes
// its next part would take. Where fields is given, it receives every numeric
// field the header holds, in the header's order.
bool parselayout(const unsigned char* bytes, std::size_t len, FileLayout& layout,
                 std::vector<HeaderField>* fields = nullptr);

// The reading of headers above needs nothing but the C library (target
// cdflayout); the check and the open below live with netCDF (target common).

// Refuses an input file before it is opened: a path that names something
// other than a regular file (after following links) prints "not a regular
// file <path>", a classic-family file smaller than its header declares (or
// cut inside its header, which netCDF may take for a whole one) prints
// "file cut short <path> holds <n> bytes, its header declares <m>", and one
// whose header counts more dimensions, attributes or variables than a header
// can hold (netCDF's open crashes on them) prints "damaged header <path>
// declares <n> dimensions, more than a header can hold"; each then stops the
// run. Nothing at the path, a file of another format or another header that
// cannot be parsed is left to netCDF's open to report. Never blocks.
void inputcheck(const std::string& path);

// inputcheck, then opens the file read-only with the buffer-size hint;
// netCDF's status.
int openinput(const std::string& path, int& ncid);
