// Names the updater gives the increment file in each edition.

#include <gtest/gtest.h>

#include "support.h"
#include "updater.h"

namespace {

// One row gives an edition, the folder and date as they would be handed over, and the exact path
// diffpath must build from them. The name only labels the generated test.
struct IncrementName {
    const char* name;
    const UpdaterEdition* edition;
    const char* dir;
    const char* date;
    const char* path;
};

// The tamsel rows expect trailing blanks and a trailing slash to be dropped before joining, and
// "/" to give a single leading slash. The tamsel2 row keeps the folder's own slash and adds
// another, so "/data/diff/" gives "/data/diff//incno2.2020070112".
const IncrementName NAMES[] = {
    {"tamsel, a folder", &TAMSEL, "/data/diff", "2020070112", "/data/diff/incno2.2020070112"},
    {"tamsel, a folder ending in a slash", &TAMSEL, "/data/diff/", "2020070112", "/data/diff/incno2.2020070112"},
    {"tamsel, blanks after the folder and the date", &TAMSEL, "/data/diff/   ", "2020070112  ",
     "/data/diff/incno2.2020070112"},
    {"tamsel, the root folder", &TAMSEL, "/", "2020070112", "/incno2.2020070112"},
    {"tamsel2, a folder", &TAMSEL2, "/data/diff", "2020070112", "/data/diff/incno2.2020070112"},
    {"tamsel2, a folder ending in a slash", &TAMSEL2, "/data/diff/", "2020070112", "/data/diff//incno2.2020070112"},
};

class IncrementPath : public testing::TestWithParam<IncrementName> {};

}  // namespace

TEST_P(IncrementPath, EachEditionJoinsDirectoryAndDate)
{
    const IncrementName& c = GetParam();
    EXPECT_EQ(diffpath(*c.edition, c.dir, c.date), c.path) << c.dir;
}

INSTANTIATE_TEST_SUITE_P(Editions, IncrementPath, testing::ValuesIn(NAMES),
                         [](const testing::TestParamInfo<IncrementName>& param) { return casename(param.param.name); });
