// The record of analyses beside a restart: a line as the updater writes it
// is read back, field by field, by the pattern the cycle runner reads it with.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "record.h"

namespace {

// Each entry goes through recordline, then through the pattern, and the captured groups are
// compared with the entry. Groups 1 to 8 are cycle, time, three grid sizes, two checksums and
// increment path, in that order.
TEST(RecordLine, ReadsBackFieldByFieldByThePattern)
{
    // The time and checksum texts are spelled out by hand, so the formatting is not checked
    // against itself: 0x1a must be padded to 0000001a, and 1640995199 is one second before 2022
    // begins.
    const struct {
        const char* what;
        RecordEntry entry;
        const char* utc;
        const char* analysis;
        const char* restart;
    } cases[] = {
        {"checksums with leading zeros",
         {"2020070112", 0, {5, 3, 4}, 0x1aul, 0x0ul, "/data/diff/incno2.2020070112"},
         "1970-01-01T00:00:00Z",
         "0000001a",
         "00000000"},
        {"the largest checksums, a grid of many cells",
         {"2021123123", 1640995199, {459, 299, 44}, 0xfffffffful, 0x80000000ul, "/d/incno2.2021123123"},
         "2021-12-31T23:59:59Z",
         "ffffffff",
         "80000000"},
        {"an increment file with blanks in its path",
         {"2024022900", 1709164800, {1, 1, 1}, 0xdeadbeeful, 0x12345678ul, "/run dir/my diff/incno2.2024022900"},
         "2024-02-29T00:00:00Z",
         "deadbeef",
         "12345678"},
    };
    const std::regex pattern(RECORDLINEPATTERN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = recordline(c.entry);
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        // regex_match must cover the whole text, so the final newline is cut off first. A newline
        // left inside would split one record over two lines.
        const std::string text = line.substr(0, line.size() - 1);
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, pattern)) << text;
        EXPECT_EQ(m[1], c.entry.cycle);
        EXPECT_EQ(m[2], c.utc);
        EXPECT_EQ(std::stoi(m[3]), c.entry.region.nx);
        EXPECT_EQ(std::stoi(m[4]), c.entry.region.ny);
        EXPECT_EQ(std::stoi(m[5]), c.entry.region.nz);
        EXPECT_EQ(m[6], c.analysis);
        EXPECT_EQ(m[7], c.restart);
        EXPECT_EQ(m[8], c.entry.increment);
    }
}

// The cycle runner's module is written by the build from the same header.
TEST(RecordLine, ThePythonReaderTakesThePatternOfTheHeader)
{
    std::ifstream in(RECORDFORMAT_PY);
    ASSERT_TRUE(in) << "missing " << RECORDFORMAT_PY;
    std::stringstream text;
    text << in.rdbuf();
    // The search text runs from the newline before PATTERN to the one after the closing quote, so
    // the assignment must fill its line. The r prefix keeps Python from interpreting backslashes,
    // so the header's pattern must appear there unchanged.
    EXPECT_NE(text.str().find(std::string("\nPATTERN = r\"") + RECORDLINEPATTERN + "\"\n"), std::string::npos)
        << text.str();
}

}  // namespace
