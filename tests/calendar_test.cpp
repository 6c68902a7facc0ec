// Calendar arithmetic: day of the year, month and day back from it, and the
// dates that end the run.

#include <unistd.h>

#include <gtest/gtest.h>

#include "calendar.h"

namespace {

// Checks gjuldate and dayfromjul, which turn a YYYYMMDD date into a day of the year and a day of
// the year back into month and day. Accepted input is compared by table; refused input runs in a
// death-test child, because refusing ends the process. gjuldate prints as it works, so this
// wrapper swallows the output and keeps the result. It must not be called while another capture of
// standard output is open, since googletest allows one at a time.
int quietjuldate(int mbdate)
{
    testing::internal::CaptureStdout();
    const int jday = gjuldate(mbdate);
    testing::internal::GetCapturedStdout();
    return jday;
}

}  // namespace

TEST(Calendar, DayOfYearWithLeapYearsEveryFourthYear)
{
    // Each year divisible by 4 has a 29 February: 20200301 gives 31 + 29 + 1 = 61, while 20210301
    // gives 31 + 28 + 1 = 60.
    const struct {
        int date;
        int jday;
    } cases[] = {
        {20200101, 1},   {20200229, 60},  {20210301, 60},  {20200301, 61},
        {21000229, 60},  // no century rule
        {19000301, 61},  {20201231, 366}, {20211231, 365}, {20230701, 182},
    };
    for (const auto& c : cases) EXPECT_EQ(quietjuldate(c.date), c.jday) << c.date;
}

TEST(Calendar, DayOfYearEchoesItsWork)
{
    testing::internal::CaptureStdout();
    gjuldate(20200229);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "mbdate 20200229\nmbmnth 2\nmbday 29\nmcyear 2020 mcmnth 2 mcday 29\n"
              "mcnmth 2 mcday 29\njday= 60\n");
}

// The run ends with status 0 and the message; standard output is sent to
// standard error in the dying child so the message can be matched.
TEST(Calendar, InvalidDatesEndTheRunWithTheirMessage)
{
    const struct {
        int date;
        const char* message;
    } cases[] = {
        {20210229, "CALENDR: invalid base day of base date input: 29\n"},
        {20201301, "CALENDR: invalid base month input: 13\n"},
        {20200001, "CALENDR: invalid base month input: 0\n"},
        {20201300, "CALENDR: invalid base month input: 13\n"},  // month reported before day
        {20200100, "CALENDR: invalid base day of base date input: 0\n"},
        {20200431, "CALENDR: invalid base day of base date input: 31\n"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(
            {
                dup2(2, 1);
                gjuldate(c.date);
            },
            testing::ExitedWithCode(0), c.message)
            << c.date;
}

TEST(Calendar, MonthAndDayFromDayOfYear)
{
    // Day numbers of zero or below are not refused but come back unchanged in month 1. The 0, 0
    // row is what readcmaqno2 passes on for a TFLAG date of 0.
    const struct {
        int yr, jul, mon, day;
    } cases[] = {
        {2020, 60, 2, 29}, {2021, 60, 3, 1}, {2020, 366, 12, 31}, {2021, 365, 12, 31},
        {2021, 0, 1, 0},   {0, 0, 1, 0},     {2023, 182, 7, 1},   {2021, -5, 1, -5},
    };
    for (const auto& c : cases) {
        // No row expects -99, so an output left unset fails.
        int mon = -99, day = -99;
        dayfromjul(c.yr, c.jul, mon, day);
        EXPECT_EQ(mon, c.mon) << c.yr << " " << c.jul;
        EXPECT_EQ(day, c.day) << c.yr << " " << c.jul;
    }
}

TEST(Calendar, DayBeyondTheYearEndsTheRun)
{
    int mon, day;
    // The day reported is what remains after December: 366 - 365 = 1 here, and 370 - 366 = 4 in
    // the leap year below. The anchors require the message to be the whole output.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            dayfromjul(2021, 366, mon, day);
        },
        testing::ExitedWithCode(0), "^error day 1 jul 366 yr 2021\n$");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            dayfromjul(2020, 370, mon, day);
        },
        testing::ExitedWithCode(0), "^error day 4 jul 370 yr 2020\n$");
}
