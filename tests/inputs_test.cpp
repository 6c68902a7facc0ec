// Input files are checked before they are read: the layout of classic-family
// netCDF files as their header declares it, and the programs refusing inputs
// cut short or that are not regular files.

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"
#include "cdflayout.h"
#include "support.h"

namespace {

long long filesize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A copy of the file cut to `length` bytes.
std::string cutcopy(const std::string& from, const std::string& to, long long length)
{
    copyfile(from, to);
    EXPECT_EQ(truncate(to.c_str(), off_t(length)), 0) << to;
    return to;
}

// Every variable's values as netCDF reads them, in its own type; nothing when
// the file does not open. netCDF reads a part missing from a file as zeros.
std::vector<std::string> contents(const std::string& path)
{
    std::vector<std::string> all;
    int ncid, nvars;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return all;
    nc_inq_nvars(ncid, &nvars);
    for (int v = 0; v < nvars; ++v) {
        nc_type type;
        int ndims;
        int dimids[NC_MAX_VAR_DIMS];
        nc_inq_var(ncid, v, nullptr, &type, &ndims, dimids, nullptr);
        std::vector<size_t> start(ndims, 0), count(ndims);
        size_t n = 1, size = 0;
        for (int d = 0; d < ndims; ++d) {
            nc_inq_dimlen(ncid, dimids[d], &count[d]);
            n *= count[d];
        }
        nc_inq_type(ncid, type, nullptr, &size);
        std::string raw(n * size, '\0');
        if (n > 0) {
            EXPECT_EQ(nc_get_vara(ncid, v, start.data(), count.data(), raw.data()), NC_NOERR) << path;
        }
        all.push_back(raw);
    }
    nc_close(ncid);
    return all;
}

// The file holds what its header declares, and beyond it no more than the
// padding of its last variable.
void expectholdsdeclared(const std::string& path, const FileLayout& layout)
{
    EXPECT_LE(layout.declared, filesize(path));
    EXPECT_LT(filesize(path) - layout.declared, 4);
}

// A classic-family file that holds what its header declares.
void expectwhole(const std::string& path)
{
    SCOPED_TRACE(path);
    FileLayout layout;
    ASSERT_TRUE(readlayout(path, layout));
    EXPECT_NE(layout.format, 0);
    expectholdsdeclared(path, layout);
}

// The header declares exactly where the file's data ends: nothing but the
// padding of the last variable follows, a copy cut there reads the same, and
// a copy one byte shorter reads differently.
void expectdeclaredend(const std::string& path, const FileLayout& layout)
{
    expectholdsdeclared(path, layout);
    const std::vector<std::string> whole = contents(path);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(contents(cutcopy(path, path + ".cut", layout.declared)), whole);
    EXPECT_NE(contents(cutcopy(path, path + ".cut", layout.declared - 1)), whole);
}

// Files netCDF writes, in small shapes that exercise its layout rules.
struct VarSpec {
    const char* name;
    nc_type type;
    std::vector<size_t> dims;  // an extent of 0 is the record dimension
};

struct Shape {
    const char* label;
    std::vector<VarSpec> vars;
};

const Shape SHAPES[] = {
    {"fixed variables, a byte one last", {{"f", NC_FLOAT, {2, 3}}, {"b", NC_BYTE, {5}}}},
    {"one record variable, of shorts", {{"c", NC_CHAR, {5}}, {"s", NC_SHORT, {0, 3}}}},
    {"record variables of bytes, floats and shorts",
     {{"i", NC_INT, {4}}, {"b", NC_BYTE, {0, 3}}, {"f", NC_FLOAT, {0, 2}}, {"s", NC_SHORT, {0, 1}}}},
    {"a scalar and record variables of the record dimension alone",
     {{"n", NC_INT, {}}, {"t", NC_DOUBLE, {0}}, {"c", NC_CHAR, {0}}}},
    {"no variable", {}},
};
// Types only the 64-bit data format holds.
const Shape CDF5SHAPE = {
    "unsigned and 64-bit variables",
    {{"e", NC_UINT, {7}}, {"u", NC_USHORT, {0, 3}}, {"ub", NC_UBYTE, {0, 5}}, {"l", NC_INT64, {0, 1}}}};

// The shapes a format can hold.
std::vector<const Shape*> shapesof(int format)
{
    std::vector<const Shape*> shapes;
    for (const Shape& s : SHAPES) shapes.push_back(&s);
    if (format == 5) shapes.push_back(&CDF5SHAPE);
    return shapes;
}

struct Format {
    const char* label;
    int cmode;
    int format;
};

const Format FORMATS[] = {{"classic", 0, 1}, {"64-bit offset", NC_64BIT_OFFSET, 2}, {"64-bit data", NC_64BIT_DATA, 5}};

// Values 1 to 97 over and over; floating values end in bits that are not zero.
template <typename T>
std::string typed(size_t n, double add)
{
    std::string raw(n * sizeof(T), '\0');
    for (size_t i = 0; i < n; ++i) {
        const T v = T(double(i % 97 + 1) + add);
        std::memcpy(&raw[i * sizeof(T)], &v, sizeof v);
    }
    return raw;
}

std::string pattern(nc_type type, size_t n)
{
    switch (type) {
    case NC_BYTE: return typed<signed char>(n, 0);
    case NC_CHAR: return typed<char>(n, 0);
    case NC_SHORT: return typed<short>(n, 0);
    case NC_INT: return typed<int>(n, 0);
    case NC_FLOAT: return typed<float>(n, 0.1);
    case NC_DOUBLE: return typed<double>(n, 0.1);
    case NC_UBYTE: return typed<unsigned char>(n, 0);
    case NC_USHORT: return typed<unsigned short>(n, 0);
    case NC_UINT: return typed<unsigned>(n, 0);
    default: return typed<long long>(n, 0);
    }
}

void writeshape(const std::string& path, int cmode, int fill, const Shape& shape, size_t nrec)
{
    int ncid, old;
    ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | cmode, &ncid), NC_NOERR);
    ASSERT_EQ(nc_set_fill(ncid, fill, &old), NC_NOERR);
    // Three characters: the header is padded after them.
    ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, "title", 3, "odd"), NC_NOERR);
    std::map<size_t, int> dimids;
    std::vector<int> varids;
    for (const VarSpec& v : shape.vars) {
        std::vector<int> ids;
        for (size_t len : v.dims) {
            if (!dimids.count(len)) {
                const std::string name = len == 0 ? "rec" : "d" + std::to_string(len);
                ASSERT_EQ(nc_def_dim(ncid, name.c_str(), len == 0 ? NC_UNLIMITED : len, &dimids[len]), NC_NOERR);
            }
            ids.push_back(dimids[len]);
        }
        varids.push_back(-1);
        ASSERT_EQ(nc_def_var(ncid, v.name, v.type, int(ids.size()), ids.data(), &varids.back()), NC_NOERR);
    }
    ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
    for (size_t k = 0; k < shape.vars.size(); ++k) {
        std::vector<size_t> start(shape.vars[k].dims.size(), 0), count;
        size_t n = 1;
        for (size_t len : shape.vars[k].dims) {
            count.push_back(len == 0 ? nrec : len);
            n *= count.back();
        }
        if (n == 0) continue;
        const std::string values = pattern(shape.vars[k].type, n);
        ASSERT_EQ(nc_put_vara(ncid, varids[k], start.data(), count.data(), values.data()), NC_NOERR);
    }
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

bool hasrecord(const Shape& shape)
{
    for (const VarSpec& v : shape.vars)
        if (!v.dims.empty() && v.dims[0] == 0) return true;
    return false;
}

// A file netCDF writes: a format, with or without fill, a shape and a number of records.
struct LayoutVariant {
    const Format* format;
    int fill;
    const Shape* shape;
    size_t nrec;
};

std::vector<LayoutVariant> layoutvariants()
{
    std::vector<LayoutVariant> variants;
    for (const auto& format : FORMATS)
        for (const int fill : {NC_FILL, NC_NOFILL})
            for (const Shape* shape : shapesof(format.format)) {
                const std::vector<size_t> records =
                    hasrecord(*shape) ? std::vector<size_t>{0, 1, 3} : std::vector<size_t>{0};
                for (const size_t nrec : records) variants.push_back({&format, fill, shape, nrec});
            }
    return variants;
}

// "64BitOffset_NoFill_OneRecordVariableOfShorts_3Records".
std::string variantname(const testing::TestParamInfo<LayoutVariant>& param)
{
    const LayoutVariant& v = param.param;
    return casename(v.format->label) + (v.fill == NC_FILL ? "_Fill_" : "_NoFill_") + casename(v.shape->label) + "_" +
           std::to_string(v.nrec) + "Records";
}

class NetcdfLayout : public testing::TestWithParam<LayoutVariant> {};

TEST_P(NetcdfLayout, NetcdfWrittenFilesDeclareWhereTheirDataEnds)
{
    const std::string dir = tempdir("layout");
    const auto& format = *GetParam().format;
    const int fill = GetParam().fill;
    const Shape& s = *GetParam().shape;
    const size_t nrec = GetParam().nrec;
    SCOPED_TRACE(std::string(format.label) + (fill == NC_FILL ? ", fill, " : ", no fill, ") + s.label + ", " +
                 std::to_string(nrec) + " records");
    const std::string path = dir + "/variant.nc";
    writeshape(path, format.cmode, fill, s, nrec);
    FileLayout layout;
    ASSERT_TRUE(readlayout(path, layout));
    EXPECT_EQ(layout.format, format.format);
    EXPECT_EQ(layout.numrecs, hasrecord(s) ? (long long)nrec : 0);
    ASSERT_EQ(layout.vars.size(), s.vars.size());
    bool data = false;
    for (size_t k = 0; k < s.vars.size(); ++k) {
        const VarSpec& v = s.vars[k];
        long long values = 1;
        for (size_t len : v.dims) values *= len == 0 ? 1 : (long long)len;
        EXPECT_EQ(layout.vars[k].name, v.name);
        EXPECT_EQ(layout.vars[k].type, v.type);
        EXPECT_EQ(layout.vars[k].record, !v.dims.empty() && v.dims[0] == 0);
        EXPECT_EQ(layout.vars[k].values, values);
        data = data || !layout.vars[k].record || nrec > 0;
    }
    if (data) {
        expectdeclaredend(path, layout);
    } else {
        EXPECT_EQ(layout.declared, layout.headerbytes);
        expectholdsdeclared(path, layout);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, NetcdfLayout, testing::ValuesIn(layoutvariants()), variantname);

// The kinds of file ncgen writes, as its -k option names them.
const char* const NCGENKINDS[] = {"classic", "64-bit offset", "cdf5"};

class NcgenKind : public testing::TestWithParam<const char*> {};

TEST_P(NcgenKind, NcgenWrittenFilesDeclareWhereTheirDataEnds)
{
    // The tool must be there: a missing ncgen fails the test instead of skipping it.
    ASSERT_TRUE(exists("/usr/bin/ncgen")) << "ncgen is missing (Debian package netcdf-bin)";
    const std::string dir = tempdir("ncgen");
    writebytes(
        dir + "/t.cdl",
        "netcdf t {\n"
        "dimensions:\n  rec = UNLIMITED ; three = 3 ; five = 5 ;\n"
        "variables:\n  char c(five) ;\n  byte b(rec, three) ;\n  short s(rec) ;\n  float f(rec, three) ;\n"
        "  :title = \"odd\" ;\n"
        "data:\n  c = \"hello\" ;\n  b = 1, 2, 3, 4, 5, 6 ;\n  s = 7, 8 ;\n  f = 1.1, 2.1, 3.1, 4.1, 5.1, 6.1 ;\n}\n");
    const char* kind = GetParam();
    SCOPED_TRACE(kind);
    const std::string path = dir + "/t.nc";
    const RunResult r = runprogram("/usr/bin/ncgen", {"-k", kind, "-o", path, dir + "/t.cdl"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    FileLayout layout;
    ASSERT_TRUE(readlayout(path, layout));
    EXPECT_EQ(layout.numrecs, 2);
    expectdeclaredend(path, layout);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NcgenKind, testing::ValuesIn(NCGENKINDS),
                         [](const testing::TestParamInfo<const char*>& param) { return casename(param.param); });

// The small grid of the converter built for tests.
const int NCOL = 23, NROW = 17, NLAY = 6;
const char* const CYCLE = "2020070112";

TEST(ClassicLayout, CaseFilesWithHolesDeclareNoMoreThanTheyHold)
{
    const std::string root = tempdir("case");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const casegen::CasePaths paths = casegen::casepaths(root, opt, false);
    const std::string analysis = root + "/sigf00";
    ASSERT_EQ(casegen::writeanalysis(analysis, NCOL, NROW, NLAY, nullptr, nullptr, nullptr), 0);

    // Records without data are holes: the met files take fewer blocks than they are long.
    struct stat st;
    ASSERT_EQ(stat(paths.met3d.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, st.st_size);
    for (const std::string& path : {paths.grid, paths.met2d, paths.met3d, paths.restart, analysis}) expectwhole(path);
}

// A header's record count rewritten in place (bytes 4 on, big-endian).
void setnumrecs(const std::string& path, unsigned long long numrecs, int bytes)
{
    std::string data = readbytes(path);
    for (int i = 0; i < bytes; ++i) data[4 + i] = char((numrecs >> (8 * (bytes - 1 - i))) & 0xFF);
    writebytes(path, data);
}

struct RecordCountCase {
    const char* name;
    unsigned long long numrecs;
    long long expected;  // numrecs as read
};

const RecordCountCase RECORDCOUNTS[] = {{"no record", 0, 0},
                                        {"one record", 1, 1},
                                        {"two to the 31st records", 1LL << 31, 1LL << 31},
                                        {"the streaming mark", 0xFFFFFFFFull, -1}};

// A restart of two records, made once for every count written into a copy of it.
class RecordCount : public testing::TestWithParam<RecordCountCase> {
protected:
    static void SetUpTestSuite()
    {
        dir = tempdir("numrecs");
        restart = dir + "/CGRID.nc";
        casegen::CaseOptions opt = smalloptions();
        opt.resrec = 2;
        ASSERT_EQ(casegen::writerestart(restart, opt), 0);
        ASSERT_TRUE(readlayout(restart, two));
        ASSERT_EQ(two.numrecs, 2);
        ASSERT_GT(two.recsize, 0);
        ASSERT_EQ(two.declared, filesize(restart));
    }

    static inline std::string dir, restart;
    static inline FileLayout two;
};

TEST_P(RecordCount, RecordCountsBeyondTheFileAreDeclared)
{
    const RecordCountCase& c = GetParam();
    SCOPED_TRACE(c.numrecs);
    const std::string path = dir + "/changed.nc";
    copyfile(restart, path);
    setnumrecs(path, c.numrecs, 4);
    FileLayout layout;
    ASSERT_TRUE(readlayout(path, layout));
    EXPECT_EQ(layout.numrecs, c.expected);
    if (c.numrecs == 0) {
        EXPECT_LT(layout.declared, two.declared - two.recsize);
    } else {
        // netCDF takes the streaming mark for that many records; so does the check.
        const long long records = c.expected < 0 ? 0xFFFFFFFFLL : c.expected;
        EXPECT_EQ(layout.declared, two.declared + (records - 2) * two.recsize);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, RecordCount, testing::ValuesIn(RECORDCOUNTS),
                         [](const testing::TestParamInfo<RecordCountCase>& param) {
                             return casename(param.param.name);
                         });

// In the 64-bit data format the mark and the count take 8 bytes: more than can be counted.
TEST(ClassicLayout, A64BitDataRecordCountBeyondCountingDeclaresNoEnd)
{
    const std::string dir = tempdir("numrecs");
    const std::string path = dir + "/cdf5.nc";
    writeshape(path, NC_64BIT_DATA, NC_FILL, SHAPES[2], 3);
    setnumrecs(path, ~0ull, 8);
    FileLayout layout;
    ASSERT_TRUE(readlayout(path, layout));
    EXPECT_EQ(layout.numrecs, -1);
    EXPECT_EQ(layout.declared, LLONG_MAX);
}

struct KindOfFileCase {
    const char* what;
    const char* name;
    bool parsed;
    int format;
};

const KindOfFileCase KINDS[] = {{"an HDF5 file", "hdf5.nc", true, 0}, {"a text file", "text", true, 0},
                                {"an empty file", "empty", true, 0},  {"version 3", "version3", false, 0},
                                {"a FIFO", "fifo", false, 0},         {"a missing file", "missing", false, 0}};

// Every kind of file in one folder, made once.
class KindOfFile : public testing::TestWithParam<KindOfFileCase> {
protected:
    static void SetUpTestSuite()
    {
        dir = tempdir("kinds");
        int ncid;
        ASSERT_EQ(nc_create((dir + "/hdf5.nc").c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), NC_NOERR);
        ASSERT_EQ(nc_close(ncid), NC_NOERR);
        writebytes(dir + "/text", "netcdf t {\n}\n");
        writebytes(dir + "/empty", "");
        writebytes(dir + "/version3", std::string("CDF\3\0\0\0\0", 8) + std::string(64, '\0'));
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    }

    static inline std::string dir;
};

TEST_P(KindOfFile, OtherFormatsAndOtherKindsOfFile)
{
    const KindOfFileCase& c = GetParam();
    FileLayout layout;
    EXPECT_EQ(readlayout(dir + "/" + c.name, layout), c.parsed) << c.name;
    EXPECT_EQ(layout.format, c.format) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Files, KindOfFile, testing::ValuesIn(KINDS),
                         [](const testing::TestParamInfo<KindOfFileCase>& param) {
                             return casename(param.param.what);
                         });

TEST(ClassicLayout, ADirectoryIsNotAClassicFile)
{
    const std::string dir = tempdir("kinds");
    FileLayout layout;
    EXPECT_FALSE(readlayout(dir, layout)) << "a directory";
}

// Mutations of real headers: each parses to a layout that stays inside the
// file's header, or fails; none crashes, hangs or takes absurd memory.
TEST(ClassicLayout, DamagedHeadersParseWithinTheirBoundsOrFail)
{
    const std::string dir = tempdir("mutate");
    const casegen::CaseOptions opt = smalloptions();
    std::vector<std::string> sources;
    ASSERT_EQ(casegen::writegrid(dir + "/grid.nc", opt), 0);
    ASSERT_EQ(casegen::writerestart(dir + "/restart.nc", opt), 0);
    ASSERT_EQ(casegen::writeanalysis(dir + "/sigf00", 7, 5, 4, nullptr, nullptr, nullptr), 0);
    sources = {dir + "/grid.nc", dir + "/restart.nc", dir + "/sigf00"};
    for (const auto& format : FORMATS) {
        const std::string path = dir + "/shape" + std::to_string(format.format) + ".nc";
        writeshape(path, format.cmode, NC_FILL, SHAPES[2], 3);
        sources.push_back(path);
    }
    std::vector<std::string> bytes;
    std::vector<long long> headers;
    for (const std::string& s : sources) {
        FileLayout layout;
        ASSERT_TRUE(readlayout(s, layout)) << s;
        bytes.push_back(readbytes(s));
        headers.push_back(layout.headerbytes);
    }

    std::mt19937 random(20200701);
    const unsigned words[] = {0, 1, 2, 3, 10, 11, 12, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0};
    int parsed = 0, failed = 0;
    const std::string path = dir + "/mutant.nc";
    for (int trial = 0; trial < 3000; ++trial) {
        const size_t s = random() % sources.size();
        std::string data = bytes[s];
        const long long header = headers[s];
        const int changes = 1 + int(random() % 3);
        for (int k = 0; k < changes; ++k) {
            // A cut by an earlier change may leave less than the header.
            const size_t within = std::min(size_t(header), data.size());
            if (within == 0) break;
            const size_t at = random() % within;
            switch (random() % 4) {
            case 0: data[at] = char(random()); break;
            case 1: {
                const unsigned w = random() % 2 ? words[random() % std::size(words)] : unsigned(random());
                const size_t word = at / 4 * 4;
                for (int i = 0; i < 4 && word + i < data.size(); ++i) data[word + i] = char(w >> (24 - 8 * i));
                break;
            }
            case 2: data[at] = char(data[at] ^ (1 << (random() % 8))); break;
            default: data.resize(random() % data.size()); break;
            }
        }
        // Only the header is written; the rest of the file is a hole of the same length.
        // A new file each time: one truncated and rewritten is flushed first.
        unlink(path.c_str());
        writebytes(path, data.substr(0, size_t(header) + 64));
        ASSERT_EQ(truncate(path.c_str(), off_t(data.size())), 0);
        FileLayout layout;
        if (!readlayout(path, layout)) {
            ++failed;
            continue;
        }
        ++parsed;
        SCOPED_TRACE("trial " + std::to_string(trial));
        if (layout.format == 0) continue;
        EXPECT_GT(layout.headerbytes, 4);
        EXPECT_LE(layout.headerbytes, (long long)data.size());
        EXPECT_GE(layout.declared, layout.headerbytes);
        EXPECT_LE((long long)layout.vars.size() * 28, layout.headerbytes);
        for (const VarExtent& v : layout.vars) {
            EXPECT_GE(v.begin, layout.headerbytes);
            EXPECT_GE(v.values, 1);
            EXPECT_EQ(v.vsize % 4, 0);
            EXPECT_LE(v.name.size(), 256u);
        }
    }
    std::printf("mutated headers: %d parsed, %d refused\n", parsed, failed);
    EXPECT_GT(parsed, 0);
    EXPECT_GT(failed, 0);
}

// The programs, run on small generated cases.

std::string firstguess(const std::string& root) { return root + "/out/cmaq_d01_2020-07-01_12:00:00"; }

// The input of a converter case that `input` names.
std::string inputpath(const casegen::CasePaths& paths, const std::string& input)
{
    return input == "grid"    ? paths.grid
           : input == "met2d" ? paths.met2d
           : input == "met3d" ? paths.met3d
                              : paths.restart;
}

// An updater case: a restart and an analysis that differs from it, for the edition's settings.
struct UpdaterCase {
    std::string restart, analysis, diffdir;
    Env env;
};

UpdaterCase updatercase(const std::string& program)
{
    const int nx = 7, ny = 5, nz = 4;
    UpdaterCase c;
    const std::string dir = tempdir("upd");
    c.restart = dir + "/CGRID.nc";
    casegen::CaseOptions opt = smalloptions();
    opt.ncol = nx;
    opt.nrow = ny;
    EXPECT_EQ(casegen::writerestart(c.restart, opt), 0);
    std::vector<float> no2 = readslab(c.restart, "NO2", {0, 0, 0, 0}, {1, nz, ny, nx});
    for (float& v : no2) v *= 1.5f;
    std::filesystem::create_directories(dir + "/gsi/" + CYCLE);
    c.analysis = dir + "/gsi/" + CYCLE + "/sigf00";
    EXPECT_EQ(casegen::writeanalysis(c.analysis, nx, ny, nz, no2.data(), nullptr, nullptr), 0);
    c.diffdir = dir + "/diff";
    std::filesystem::create_directories(c.diffdir);
    if (program == TAMSEL_EXE)
        c.env = updaterenv({c.restart, CYCLE, c.diffdir, dir + "/gsi/"});
    else
        c.env = updaterenv({c.restart, CYCLE, c.diffdir, "", dir + "/gsi"});
    return c;
}

bool emptydir(const std::string& dir) { return !exists(dir) || std::filesystem::is_empty(dir); }

// A run that must end within the time limit: a blocked open would not.
RunResult runlimited(const std::string& program, const Env& env, const std::vector<std::string>& args = {})
{
    return finishprogram(startprogram(program, args, env, 60));
}

struct Cut {
    const char* label;
    long long (*cut)(long long size);
};

const Cut CUTS[] = {{"by one value", [](long long size) { return size - 4; }},
                    {"by a tenth", [](long long size) { return size - size / 10; }}};

const char* const INPUTS[] = {"grid", "met2d", "met3d", "restart"};

struct Program {
    const char* name;
    const char* exe;
};

const Program UPDATERS[] = {{"tamsel", TAMSEL_EXE}, {"tamsel2", TAMSEL2_EXE}};

class InputCutShort : public testing::TestWithParam<std::tuple<const char*, Cut>> {};

TEST_P(InputCutShort, InputsCutShortAreRefusedBeforeAnythingIsWritten)
{
    const char* input = std::get<0>(GetParam());
    const Cut& cut = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(input) + " cut short " + cut.label);
    const std::string root = tempdir("cutconv");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const std::string path = inputpath(casegen::casepaths(root, opt, false), input);
    const long long size = filesize(path);
    ASSERT_EQ(truncate(path.c_str(), off_t(cut.cut(size))), 0);
    const RunResult r = runlimited(SMALL_EXE, smallconverterenv(root), {CYCLE});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "file cut short " + path + " holds " + std::to_string(cut.cut(size)) +
                                  " bytes, its header declares " + std::to_string(size));
    EXPECT_FALSE(exists(firstguess(root)));
}

INSTANTIATE_TEST_SUITE_P(Cuts, InputCutShort, testing::Combine(testing::ValuesIn(INPUTS), testing::ValuesIn(CUTS)),
                         [](const testing::TestParamInfo<std::tuple<const char*, Cut>>& param) {
                             return casename(std::string(std::get<0>(param.param)) + " " +
                                             std::get<1>(param.param).label);
                         });

class AnalysisCutShort : public testing::TestWithParam<std::tuple<Program, Cut>> {};

TEST_P(AnalysisCutShort, InputsCutShortAreRefusedBeforeAnythingIsWritten)
{
    const char* program = std::get<0>(GetParam()).exe;
    const Cut& cut = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(program) + ": analysis cut short " + cut.label);
    const UpdaterCase c = updatercase(program);
    const std::string original = readbytes(c.restart);
    const long long size = filesize(c.analysis);
    ASSERT_EQ(truncate(c.analysis.c_str(), off_t(cut.cut(size))), 0);
    const RunResult r = runlimited(program, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "file cut short " + c.analysis + " holds " + std::to_string(cut.cut(size)) +
                                  " bytes, its header declares " + std::to_string(size));
    EXPECT_TRUE(readbytes(c.restart) == original);
    EXPECT_TRUE(emptydir(c.diffdir));
}

INSTANTIATE_TEST_SUITE_P(Cuts, AnalysisCutShort, testing::Combine(testing::ValuesIn(UPDATERS), testing::ValuesIn(CUTS)),
                         [](const testing::TestParamInfo<std::tuple<Program, Cut>>& param) {
                             return casename(std::string(std::get<0>(param.param).name) + " " +
                                             std::get<1>(param.param).label);
                         });

// netCDF takes some headers cut short for whole ones, reading the missing
// bytes as zeros: a surface met file cut to 26 bytes opened as a file without
// PRSFC, and the converter wrote a first guess with no surface pressure.
TEST(InputCheck, FilesCutInsideTheirHeaderAreRefused)
{
    const std::string root = tempdir("cuthead");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const std::string path = inputpath(casegen::casepaths(root, opt, false), "met2d");
    FileLayout whole;
    ASSERT_TRUE(readlayout(path, whole));
    const std::string bytes = readbytes(path);
    for (long long cut = 4; cut < whole.headerbytes; ++cut) {
        writebytes(path + ".cut", bytes.substr(0, std::size_t(cut)));
        FileLayout layout;
        EXPECT_FALSE(readlayout(path + ".cut", layout)) << cut;
        EXPECT_GT(layout.declared, cut) << cut;
    }
    for (long long cut : {26LL, 93LL, whole.headerbytes - 1}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        ASSERT_EQ(truncate(path.c_str(), off_t(cut)), 0);
        const RunResult r = runlimited(SMALL_EXE, smallconverterenv(root), {CYCLE});
        ASSERT_FALSE(r.lines.empty());
        const std::string line =
            "file cut short " + path + " holds " + std::to_string(cut) + " bytes, its header declares ";
        EXPECT_EQ(r.lines.back().rfind(line, 0), 0u) << r.lines.back();
        EXPECT_GT(std::stoll(r.lines.back().substr(line.size())), cut);
        EXPECT_FALSE(exists(firstguess(root)));
        writebytes(path, bytes);
    }
}

// A list count of a header whose top bits a damage set: netCDF sizes its
// tables by the count before it reads an entry, and crashed (SEGV in its
// open) on a grid and a surface met file whose dimension count had its top
// byte flipped. Each such header is refused naming the file, before netCDF
// opens it.
struct DamagedCount {
    const char* name;
    const char* input;
    const char* field;    // the header field, as parselayout names it
    unsigned flip;        // bits flipped in it
    const char* entries;  // what the count counts, as the refusal says it
};

const DamagedCount DAMAGEDCOUNTS[] = {
    {"grid dimension count 0x05000006", "grid", "dimension count", 0x05000000u, "dimensions"},
    {"surface met dimension count 0x02000006", "met2d", "dimension count", 0x02000000u, "dimensions"},
    {"3-D met variable count", "met3d", "variable count", 0x00800000u, "variables"},
    {"restart attribute count of the file", "restart", "attribute count of the file", 0x40000000u, "attributes"},
    {"surface met attribute count of a variable", "met2d", "attribute count of variable 1", 0x10000000u, "attributes"},
};

// The value of the named 4-byte field of a classic header, after its bits are flipped in place.
unsigned flipfield(std::string& bytes, const char* what, unsigned flip)
{
    FileLayout layout;
    std::vector<HeaderField> fields;
    EXPECT_TRUE(parselayout(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), layout, &fields));
    for (const HeaderField& f : fields) {
        if (f.what != what) continue;
        EXPECT_EQ(f.width, 4) << what;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[f.offset + std::size_t(i)]);
        v ^= flip;
        for (int i = 0; i < 4; ++i) bytes[f.offset + std::size_t(i)] = char(v >> (24 - 8 * i));
        return v;
    }
    ADD_FAILURE() << "no field " << what;
    return 0;
}

class DamagedListCount : public testing::TestWithParam<DamagedCount> {};

TEST_P(DamagedListCount, CountsNoHeaderHoldsAreRefusedBeforeNetcdfOpensTheFile)
{
    const DamagedCount& c = GetParam();
    const std::string root = tempdir("count");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const std::string path = inputpath(casegen::casepaths(root, opt, false), c.input);
    std::string bytes = readbytes(path);
    const unsigned count = flipfield(bytes, c.field, c.flip);
    if (testing::Test::HasFailure()) return;
    writebytes(path, bytes);
    const std::string damage = std::to_string(count) + " " + c.entries;

    FileLayout layout;
    EXPECT_FALSE(readlayout(path, layout));
    EXPECT_EQ(layout.damage, damage);

    Env env = smallconverterenv(root);
    env["CMAQGSI_STRICT"] = "1";
    const RunResult r = runlimited(SMALL_EXE, env, {CYCLE});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "damaged header " + path + " declares " + damage + ", more than a header can hold");
    EXPECT_FALSE(exists(firstguess(root)));
}

INSTANTIATE_TEST_SUITE_P(Counts, DamagedListCount, testing::ValuesIn(DAMAGEDCOUNTS),
                         [](const testing::TestParamInfo<DamagedCount>& param) { return casename(param.param.name); });

// The bound is the most entries 4 MiB of header can carry at two counts each:
// one entry more is damage, and a count at the bound is left to netCDF.
TEST(ClassicLayout, ListCountsUpToWhatAHeaderCanHoldAreNotDamage)
{
    // Magic, record count, the dimension list's tag and count: 16 bytes, then 8 bytes per dimension at least.
    const long long most = ((4LL << 20) - 16) / 8;
    for (const long long count : {most, most + 1}) {
        SCOPED_TRACE(count);
        std::string bytes = std::string("CDF\x01", 4) + std::string(4, '\0') + std::string("\0\0\0\x0a", 4);
        for (int i = 0; i < 4; ++i) bytes += char(count >> (24 - 8 * i));
        bytes += std::string(64, '\0');
        FileLayout layout;
        EXPECT_FALSE(parselayout(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), layout));
        EXPECT_EQ(layout.damage, count > most ? std::to_string(count) + " dimensions" : "");
    }
}

// An input replaced by a FIFO (true) or a directory (false).
class NotRegularInput : public testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(NotRegularInput, InputsThatAreNotRegularFilesAreRefusedAtOnce)
{
    const char* input = std::get<0>(GetParam());
    const bool fifo = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(input) + (fifo ? " as a FIFO" : " as a directory"));
    const std::string root = tempdir("fifo");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const std::string path = inputpath(casegen::casepaths(root, opt, false), input);
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (fifo)
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    const RunResult r = runlimited(SMALL_EXE, smallconverterenv(root), {CYCLE});
    EXPECT_EQ(r.status, 0) << (r.signal == SIGALRM ? "the run blocked" : r.err);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "not a regular file " + path);
    EXPECT_FALSE(exists(firstguess(root)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, NotRegularInput, testing::Combine(testing::ValuesIn(INPUTS), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char*, bool>>& param) {
                             return casename(std::string(std::get<0>(param.param)) +
                                             (std::get<1>(param.param) ? " as a FIFO" : " as a directory"));
                         });

TEST(InputCheck, AnAnalysisThatIsAFifoIsRefusedAtOnce)
{
    const UpdaterCase c = updatercase(TAMSEL_EXE);
    const std::string original = readbytes(c.restart);
    ASSERT_EQ(unlink(c.analysis.c_str()), 0);
    ASSERT_EQ(mkfifo(c.analysis.c_str(), 0600), 0);
    const RunResult r = runlimited(TAMSEL_EXE, c.env);
    EXPECT_EQ(r.status, 0) << (r.signal == SIGALRM ? "the run blocked" : r.err);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "not a regular file " + c.analysis);
    EXPECT_TRUE(readbytes(c.restart) == original);
    EXPECT_TRUE(emptydir(c.diffdir));
}

// A whole cycle on inputs with holes: nothing is refused, and the first-guess
// and increment files hold what their headers declare.
TEST(InputCheck, WholeInputsWithHolesPassAndOutputsHoldTheirLayout)
{
    const std::string root = tempdir("cycle");
    const casegen::CaseOptions opt = smalloptions();
    ASSERT_EQ(casegen::writecase(root, opt, false), 0);
    const RunResult conv = runlimited(SMALL_EXE, smallconverterenv(root), {CYCLE});
    ASSERT_EQ(conv.status, 0) << conv.err;
    ASSERT_TRUE(exists(firstguess(root))) << conv.out;

    const std::string gsi = root + "/out/" + CYCLE;
    std::filesystem::create_directories(gsi);
    const RunResult fake = runprogram(FAKEGSI_EXE, {firstguess(root), gsi + "/sigf00"}, {});
    ASSERT_EQ(fake.status, 0) << fake.err;
    std::filesystem::create_directories(root + "/diff");
    const Env env = updaterenv({root + "/restart/CGRID.nc", CYCLE, root + "/diff", root + "/out/"});
    const RunResult upd = runlimited(TAMSEL_EXE, env);
    ASSERT_EQ(upd.status, 0) << upd.err;
    const std::string increment = root + "/diff/incno2." + CYCLE;
    ASSERT_TRUE(exists(increment)) << upd.out;

    expectwhole(firstguess(root));
    expectwhole(increment);
}

}  // namespace
