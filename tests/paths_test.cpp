// Names the updater gives the increment file in each edition.

#include <gtest/gtest.h>

#include "updater.h"

TEST(IncrementPath, EachEditionJoinsDirectoryAndDate)
{
    // The first edition takes trailing blanks off both strings and adds a slash only where the
    // directory does not end in one, so "/" gives "/incno2.2020070112". The second puts its own
    // slash after whatever it gets, hence the double one in the last row.
    const struct {
        const UpdaterEdition* edition;
        const char* dir;
        const char* date;
        const char* path;
    } cases[] = {
        {&TAMSEL, "/data/diff", "2020070112", "/data/diff/incno2.2020070112"},
        {&TAMSEL, "/data/diff/", "2020070112", "/data/diff/incno2.2020070112"},
        {&TAMSEL, "/data/diff/   ", "2020070112  ", "/data/diff/incno2.2020070112"},
        {&TAMSEL, "/", "2020070112", "/incno2.2020070112"},
        {&TAMSEL2, "/data/diff", "2020070112", "/data/diff/incno2.2020070112"},
        {&TAMSEL2, "/data/diff/", "2020070112", "/data/diff//incno2.2020070112"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(diffpath(*c.edition, c.dir, c.date), c.path) << c.dir;
}
