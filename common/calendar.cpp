/*
 * Converts between calendar dates and days of the year. Both directions take a leap index from the
 * year, which selects the column of the month tables. One adds the days before the month, the
 * other subtracts month lengths in turn.
 */
#include "calendar.h"

#include <cstdio>

#include "fatal.h"

namespace {

// Month lengths and days before the first of each month, by leap index.
const int NDM[12][2] = {{31, 31}, {28, 29}, {31, 31}, {30, 30}, {31, 31}, {30, 30},
                        {31, 31}, {31, 31}, {30, 30}, {31, 31}, {30, 30}, {31, 31}};
const int JDCON[12][2] = {{0, 0},     {31, 31},   {59, 60},   {90, 91},   {120, 121}, {151, 152},
                          {181, 182}, {212, 213}, {243, 244}, {273, 274}, {304, 305}, {334, 335}};

}  // namespace

int leapindex(int yr) { return yr % 4 == 0 ? 2 : 1; }

int monthlength(int mon, int leap) { return NDM[mon - 1][leap - 1]; }

int gjuldate(int mbdate)
{
    std::printf("mbdate %d\n", mbdate);
    int mbmnth = (mbdate % 10000) / 100;
    std::printf("mbmnth %d\n", mbmnth);
    int mbday = mbdate % 100;
    std::printf("mbday %d\n", mbday);
    // Checked before monthlength and JDCON, which index their tables by month - 1 without a bounds
    // check.
    if (mbmnth < 1 || mbmnth > 12) {
        std::printf("CALENDR: invalid base month input: %d\n", mbmnth);
        fatalstop();
    }
    int mcyear = mbdate / 10000;
    int leap = leapindex(mcyear);
    if (mbday < 1 || mbday > monthlength(mbmnth, leap)) {
        std::printf("CALENDR: invalid base day of base date input: %d\n", mbday);
        fatalstop();
    }
    std::printf("mcyear %d mcmnth %d mcday %d\n", mcyear, mbmnth, mbday);
    std::printf("mcnmth %d mcday %d\n", mbmnth, mbday);
    // For 20240301 the leap index is 2, so this gives 1 + 60 = 61.
    int jday = mbday + JDCON[mbmnth - 1][leap - 1];
    std::printf("jday= %d\n", jday);
    return jday;
}

void dayfromjul(int yr, int jul, int& mon, int& day)
{
    int leap = leapindex(yr);
    int left = jul;
    for (int m = 1; m <= 12; ++m) {
        if (left <= monthlength(m, leap)) {
            mon = m;
            day = left;
            return;
        }
        // Day 61 of 2024 leaves 30 after January and 1 after February: March 1.
        left -= monthlength(m, leap);
    }
    // Here left is what remains after December: day 366 of 2023 prints 1.
    std::printf("error day %d jul %d yr %d\n", left, jul, yr);
    fatalstop();
}
