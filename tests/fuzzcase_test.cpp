// The malformed-input generator and the reading of sanitizer reports.

#include <netcdf.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzzcase.h"
#include "fuzzclassify.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Stands in for reading the file directly, so that an input which is gone or is no longer a
// regular file still yields a string that can be compared. Such a marker differs from valid
// contents and equals itself in a second run. lstat does not follow links, so a symbolic link is
// reported as itself and not as its target, and a FIFO is never opened, which could block.
std::string bytesof(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "<missing>";
    // Only the type bits enter the marker, so a difference in permissions does not matter: on
    // Linux a FIFO gives 4096 and a directory 16384.
    if (!S_ISREG(st.st_mode)) return "<not a regular file: " + std::to_string(st.st_mode & S_IFMT) + ">";
    return readbytes(path);
}

// Valid cases of both programs, written once.
const std::string& bases()
{
    // The lambda runs on the first call only, and later calls return the same folder. Tests must
    // therefore copy a case before changing it. The checks inside are EXPECT because a fatal
    // ASSERT returns void and cannot be used in a function returning a string.
    static const std::string dir = [] {
        const std::string d = tempdir("fuzzbase");
        EXPECT_EQ(fuzz::writebase("converter", d + "/converter"), 0);
        EXPECT_EQ(fuzz::writebase("updater", d + "/updater"), 0);
        return d;
    }();
    return dir;
}

// The input of case c, mutated in a fresh copy of its valid case.
std::string mutated(const fuzz::Case& c, const std::string& tag, std::string& what)
{
    const std::string program = fuzz::programof(c.input);
    const std::string dir = tempdir(tag);
    // Without an overwrite option the copy throws when a file already exists at the target, so the
    // folder from tempdir must not hold the case's files yet.
    fs::copy(bases() + "/" + program, dir, fs::copy_options::recursive);
    const std::string path = fuzz::inputpath(c.input, dir);
    // An empty description tells the caller that the class with this seed does not apply to the
    // input. The bytes must be read after this call, since mutate works on the file in place.
    what = fuzz::mutate(c, path);
    return bytesof(path);
}

// Each case is made twice in folders of different tags, so bytes or a description that depended on
// the folder or on an earlier run would show as a difference.
TEST(FuzzCase, EveryClassChangesEveryInputAndTheSameCaseGivesTheSameBytes)
{
    for (const std::string& input : fuzz::inputs()) {
        const std::string valid = bytesof(fuzz::inputpath(input, bases() + "/" + fuzz::programof(input)));
        for (const std::string& cls : fuzz::classes()) {
            // Some seeds of a class may not apply to an input; most must.
            int made = 0;
            for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                const fuzz::Case c{input, cls, seed};
                std::string what1, what2;
                const std::string first = mutated(c, "fuzz1", what1);
                const std::string second = mutated(c, "fuzz2", what2);
                // A case that does not apply may leave the valid bytes as they were, so it is
                // neither compared nor counted.
                if (what1.empty()) continue;
                ++made;
                // Comparing inside EXPECT_TRUE keeps a failure from printing whole binary files;
                // the message names the case instead.
                EXPECT_TRUE(first != valid) << input << " " << cls << " " << seed << ": " << what1;
                EXPECT_TRUE(first == second) << input << " " << cls << " " << seed << ": " << what1;
                EXPECT_EQ(what1, what2);
            }
            EXPECT_GE(made, 2) << input << " " << cls;
        }
    }
}

// Checks the header walk against netCDF's own reading of the same valid file: as many dimension
// lengths as dimensions, as many data offsets as variables, and one record count.
TEST(FuzzCase, HeaderFieldsFollowTheWholeHeader)
{
    for (const char* input : {"met3d", "analysis"}) {
        const std::string path = fuzz::inputpath(input, bases() + "/" + fuzz::programof(input));
        int ncid, ndims, nvars, natts, unlim;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
        ASSERT_EQ(nc_inq(ncid, &ndims, &nvars, &natts, &unlim), NC_NOERR);
        nc_close(ncid);

        const std::string bytes = readbytes(path);
        std::vector<fuzz::HeaderField> fields;
        std::size_t headerlen = 0;
        ASSERT_TRUE(fuzz::headerfields(bytes, fields, headerlen)) << input;
        int dims = 0, offsets = 0, records = 0;
        std::size_t firstdata = bytes.size();
        for (const auto& f : fields) {
            // rfind with position 0 tests for a prefix, and the bool adds 0 or 1 to the count.
            dims += f.what.rfind("length of dimension", 0) == 0;
            records += f.what == "record count";
            if (f.what.rfind("offset of variable", 0) == 0) {
                ++offsets;
                std::uint64_t v = 0;
                // Header numbers are big-endian and f.width bytes long: the bytes 00 00 01 2C
                // build up to 300. The cast to an unsigned byte matters, because a negative char
                // would be sign-extended and set all the higher bits.
                for (int i = 0; i < f.width; ++i) v = (v << 8) | std::uint8_t(bytes[f.offset + i]);
                // Takes the smallest offset, so the check does not depend on the order in which
                // the variables are listed.
                firstdata = std::min<std::size_t>(firstdata, v);
            }
        }
        EXPECT_EQ(dims, ndims) << input;
        EXPECT_EQ(offsets, nvars) << input;
        EXPECT_EQ(records, 1) << input;
        // The header ends where the first variable's data may begin.
        EXPECT_LE(headerlen, firstdata) << input;
        // Keeps a walk that stops early with a tiny length from passing the upper bound above.
        EXPECT_GT(headerlen, 100u) << input;
        // A header cut anywhere cannot be followed to its end.
        const std::size_t whole = headerlen;
        // The bound is a copy because headerlen is passed to each call again and may be rewritten.
        // Every length from 0 to one byte short of the header is tried.
        for (std::size_t cut = 0; cut < whole; ++cut)
            ASSERT_FALSE(fuzz::headerfields(bytes.substr(0, cut), fields, headerlen)) << input << " cut at " << cut;
    }
}

// Canned reports, in the forms the sanitizers print with and without symbols.
const std::string SRC = "/src/project";
const std::string EXE = "/build/apps/tamsel";

// Builds a report with the innermost frame first: frames[0] becomes "#0". The tail goes between
// the stack and the summary, where the allocation stack or the location of a local is printed.
std::string asan(const std::string& kind, const std::vector<std::string>& frames, const std::string& tail = "")
{
    std::ostringstream s;
    s << "=================================================================\n"
      << "==123==ERROR: AddressSanitizer: " << kind << " on address 0x602000000010 at pc 0x1 bp 0x2 sp 0x3\n";
    for (std::size_t i = 0; i < frames.size(); ++i) s << "    #" << i << " 0x7f0000" << i << " " << frames[i] << "\n";
    s << "\n" << tail << "SUMMARY: AddressSanitizer: " << kind << "\n";
    return s.str();
}

const std::string NCOPEN = "in nc_open (/lib/x86_64-linux-gnu/libnetcdf.so.19+0x340f3)";
const std::string NCGET = "in nc_get_vara_float (/lib/x86_64-linux-gnu/libnetcdf.so.19+0x3a1f0)";
const std::string OURREAD = "in readsurface(std::string const&) " + SRC + "/converter/readers.cpp:58";
const std::string OURMAIN = "in main " + SRC + "/apps/pelgrane2020.cpp:5";

// The rows fix how blame is given. Interceptor and C library frames are passed over, and a fault
// in netCDF or HDF5 is theirs even when our code called it. Whose memory was overrun comes first,
// though: with nc_get_vara_float on top, a buffer from newfield makes the fault ours, signed by
// our frame getslab, while one from NC_new_var leaves it netCDF's.
TEST(FuzzClassify, TellsOurFaultsFromNetcdfs)
{
    struct Row {
        const char* name;
        std::string report;
        fuzz::Where where;
        // The kind of fault and the blamed function without its argument list: "in
        // readsurface(std::string const&)" gives "readsurface". A frame without symbols gives
        // program and offset, and a report naming neither side gives the kind alone.
        std::string signature;
    };
    const std::vector<Row> rows = {
        {"no report", "error getting LAT id file\n", fuzz::Where::none, ""},
        {"overflow in our code", asan("heap-buffer-overflow", {OURREAD, OURMAIN}), fuzz::Where::ours,
         "heap-buffer-overflow in readsurface"},
        {"crash inside netCDF below our call",
         asan("SEGV", {"in NC_check_name (/lib/x86_64-linux-gnu/libnetcdf.so.19+0x5c2e1)", NCOPEN, OURREAD, OURMAIN}),
         fuzz::Where::netcdf, "SEGV in NC_check_name"},
        {"FPE inside HDF5 with no frame of ours",
         asan("FPE", {"in H5F_block_read (/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0x1)", "in start (/lib/x.so)"}),
         fuzz::Where::netcdf, "FPE in H5F_block_read"},
        {"netCDF writing past a field we allocated",
         asan("heap-buffer-overflow",
              {"in __interceptor_memcpy ../../../../src/libsanitizer/sanitizer_common/x.inc:827", NCGET,
               "in getslab(int) " + SRC + "/common/cmaqfile.cpp:110", OURMAIN},
              "0x1 is located 0 bytes to the right of 1564-byte region\nallocated by thread T0 here:\n"
              "    #0 0x7f1 in calloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:77\n"
              "    #1 0x551 in newfield(long) " +
                  SRC + "/common/cmaqfile.cpp:80\n\n"),
         fuzz::Where::ours, "heap-buffer-overflow in getslab"},
        {"netCDF overrunning its own buffer",
         asan("heap-buffer-overflow",
              {"in __interceptor_memcpy ../../../../src/libsanitizer/sanitizer_common/x.inc:827", NCGET, OURREAD},
              "allocated by thread T0 here:\n"
              "    #0 0x7f1 in malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69\n"
              "    #1 0x7f2 in NC_new_var (/lib/x86_64-linux-gnu/libnetcdf.so.19+0x1)\n"
              "    #2 0x7f3 " +
                  NCOPEN + "\n    #3 0x7f4 " + OURREAD + "\n\n"),
         fuzz::Where::netcdf, "heap-buffer-overflow in nc_get_vara_float"},
        {"overflow of a local of ours",
         asan("stack-buffer-overflow", {"in __interceptor_memcpy (/lib/x86_64-linux-gnu/libasan.so.8+0x1)", NCGET},
              "Address 0x7ff is located in stack of thread T0 at offset 40 in frame\n"
              "    #0 0x555 in readcmaqno2 " +
                  SRC + "/converter/readers.cpp:170\n\n"),
         fuzz::Where::ours, "stack-buffer-overflow in readcmaqno2"},
        {"frames without symbols name our program",
         asan("SEGV", {"(" + EXE + "+0x1a2b3)", "in __libc_start_main (/lib/x86_64-linux-gnu/libc.so.6+0x1)"}),
         fuzz::Where::ours, "SEGV in tamsel+0x1a2b3"},
        {"C library frames above ours",
         asan("SEGV", {"in __strlen_avx2 (/lib/x86_64-linux-gnu/libc.so.6+0x1)", OURREAD}), fuzz::Where::ours,
         "SEGV in readsurface"},
        {"undefined behaviour at our line",
         SRC + "/common/cmaqfile.cpp:12:5: runtime error: signed integer overflow: 2147483647 + 1\n", fuzz::Where::ours,
         "runtime error: signed integer overflow: 2147483647 + 1 at cmaqfile.cpp:12:5"},
        {"a report naming neither", asan("SEGV", {"in start (/lib/x.so)"}), fuzz::Where::other, "SEGV"},
    };
    for (const Row& row : rows) {
        // These strings mark a frame as ours: the source folder for frames with symbols, the
        // program path followed by an offset for those without.
        const fuzz::Report r = fuzz::classify(row.report, {SRC + "/", EXE + "+0x"});
        EXPECT_EQ(fuzz::wherename(r.where), std::string(fuzz::wherename(row.where))) << row.name;
        EXPECT_EQ(r.signature, row.signature) << row.name;
    }
}

// A finished update may leave its increment file for the case's cycle and a record of analyses
// named after the restart. Undo journals, partial files, and files of another cycle or restart
// name are stray, and so is a record of analyses among the converter's outputs.
TEST(FuzzClassify, StrayFilesAreThoseNoFinishedRunLeaves)
{
    struct Row {
        const char* name;
        std::string program;
        std::vector<std::string> files;  // under the case folder
        // Compared in order, so the paths stand sorted and not as written: "out/CGRID" comes
        // before "out/cmaq" because capitals sort first by byte.
        std::vector<std::string> stray;
    };
    const std::string inc = std::string("diff/incno2.") + fuzz::CYCLE;
    const std::string fg = "out/cmaq_d01_2020-07-01_12:00:00";
    const std::vector<Row> rows = {
        {"a whole update: increment file and record of analyses",
         "updater",
         {"restart/CGRID.nc", inc, "restart/CGRID.nc.analyses"},
         {}},
        {"an update that wrote nothing", "updater", {"restart/CGRID.nc"}, {}},
        {"an undo journal left beside the restart",
         "updater",
         {"restart/CGRID.nc", "restart/CGRID.nc.no2undo", "restart/CGRID.nc.analyses"},
         {"restart/CGRID.nc.no2undo"}},
        {"a partial increment file and one of another cycle",
         "updater",
         {"restart/CGRID.nc", inc + ".partial-7", "diff/incno2.2020070100"},
         {"diff/incno2.2020070100", inc + ".partial-7"}},
        {"a record of analyses of another restart's name",
         "updater",
         {"restart/CGRID.nc", "restart/CGRID.analyses"},
         {"restart/CGRID.analyses"}},
        {"a first guess", "converter", {fg, "restart/CGRID.nc"}, {}},
        {"a partial first guess, and a record of analyses among the converter's outputs",
         "converter",
         {fg, fg + ".partial-7", "out/CGRID.nc.analyses"},
         {"out/CGRID.nc.analyses", fg + ".partial-7"}},
    };
    for (const Row& row : rows) {
        const std::string dir = tempdir("stray");
        for (const char* sub : {"/out", "/diff", "/restart"}) fs::create_directories(dir + sub);
        // Every file gets the same content, so only its path can decide whether it is stray.
        for (const std::string& f : row.files) writebytes(dir + "/" + f, "x");
        EXPECT_EQ(fuzz::strayfiles(row.program, dir), row.stray) << row.name;
    }
}

// The outcomes "ours", "other" and "hang" fail by themselves. The harmless ones fail once the
// restart was changed or a stray file was left.
TEST(FuzzClassify, TheSampleFailsOnOurFaultsHangsChangedRestartsAndStrayFiles)
{
    struct Row {
        const char* outcome;
        bool changed, stray, fails;
    };
    const std::vector<Row> rows = {
        {"ok", false, false, false},      {"message", false, false, false}, {"netcdf", false, false, false},
        {"skipped", false, false, false}, {"ours", false, false, true},     {"other", false, false, true},
        {"hang", false, false, true},     {"message", true, false, true},   {"netcdf", true, false, true},
        {"ok", false, true, true},        {"message", false, true, true},   {"netcdf", false, true, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(fuzz::failssample(row.outcome, row.changed, row.stray), row.fails)
            << row.outcome << (row.changed ? " changed" : "") << (row.stray ? " stray" : "");
}

// Findings of a fuzz campaign, regenerated from their triples: classic files
// with header bytes flipped that passed the input check and crashed netCDF's
// open (a dimension count with its top byte set). They are refused, naming the file.
struct Finding {
    const char* name;
    fuzz::Case c;
    const char* refusal;  // after "damaged header <path> declares "
};

// No damaged file is stored: input, class and seed make it again from the valid case. A change to
// the generator or to the valid cases can therefore change these numbers. In each the low byte
// still holds the real count: 83886086 is 0x05000006, 6 dimensions with the top byte set to 5.
const Finding FINDINGS[] = {
    {"grid flip 1223", {"grid", "flip", 1223}, "83886086 dimensions, more than a header can hold"},
    {"met2d flip 1490", {"met2d", "flip", 1490}, "33554438 dimensions, more than a header can hold"},
    {"met2d flip 2384", {"met2d", "flip", 2384}, "100663302 dimensions, more than a header can hold"},
};

class FuzzFinding : public testing::TestWithParam<Finding> {};

TEST_P(FuzzFinding, HeadersThatCrashedNetcdfAreRefusedBeforeItOpensThem)
{
    const Finding& f = GetParam();
    const std::string dir = tempdir("finding");
    fs::copy(bases() + "/converter", dir, fs::copy_options::recursive);
    const std::string path = fuzz::inputpath(f.c.input, dir);
    // A triple that no longer applies would leave a valid input, and the run below would then
    // prove nothing about damaged headers.
    ASSERT_FALSE(fuzz::mutate(f.c, path).empty());
    Env env;
    // Splits at the first "=", so a value may contain more of them. Each entry needs one: without
    // it npos + 1 wraps to 0 and the whole entry becomes both name and value.
    for (const std::string& kv : fuzz::environment("converter", dir))
        env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    const RunResult r = runprogram(SMALL_EXE, fuzz::arguments("converter"), env);
    // An exit status of 1 tells a refusal from a crash, and the missing first guess below shows
    // that the run stopped before writing its output.
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "damaged header " + path + " declares " + f.refusal);
    EXPECT_FALSE(exists(dir + "/out/cmaq_d01_2020-07-01_12:00:00"));
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// the labels with spaces go through casename.
INSTANTIATE_TEST_SUITE_P(Kept, FuzzFinding, testing::ValuesIn(FINDINGS),
                         [](const testing::TestParamInfo<Finding>& param) { return casename(param.param.name); });

}  // namespace
