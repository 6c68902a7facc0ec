// Calendar arithmetic: day of the year, month and day back from it, and the
// dates that end the run.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "calendar.h"

namespace {

// Returns gjuldate's result with its printed echo swallowed, so the table cases stay readable in
// the test log; the wording of the echo has its own test below.
int quietjuldate(int mbdate)
{
    testing::internal::CaptureStdout();
    const int jday = gjuldate(mbdate);
    // The text is dropped, but the call is still needed: it ends the capture, and gtest allows one
    // standard output capture at a time.
    testing::internal::GetCapturedStdout();
    return jday;
}

struct DayOfYear {
    int date;
    int jday;
};

// 29 February 2020 and 1 March 2021 both give 60 (31 + 29, and 31 + 28 + 1). The 1900 and 2100
// entries pin down that every fourth year counts as a leap year, so 1 March 1900 is 31 + 29 + 1 =
// 61.
const DayOfYear DAYSOFYEAR[] = {
    {20200101, 1},  {20200229, 60},  {20210301, 60},  {20200301, 61},  {21000229, 60},  // no century rule
    {19000301, 61}, {20201231, 366}, {20211231, 365}, {20230701, 182},
};

class CalendarDate : public testing::TestWithParam<DayOfYear> {};

}  // namespace

TEST_P(CalendarDate, DayOfYearWithLeapYearsEveryFourthYear)
{
    const DayOfYear& c = GetParam();
    EXPECT_EQ(quietjuldate(c.date), c.jday) << c.date;
}

INSTANTIATE_TEST_SUITE_P(Dates, CalendarDate, testing::ValuesIn(DAYSOFYEAR),
                         [](const testing::TestParamInfo<DayOfYear>& param) {
                             // The date becomes the test's name, so a date may stand in the table
                             // once; gtest refuses duplicate names.
                             return std::to_string(param.param.date);
                         });

TEST(Calendar, DayOfYearEchoesItsWork)
{
    testing::internal::CaptureStdout();
    gjuldate(20200229);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "mbdate 20200229\nmbmnth 2\nmbday 29\nmcyear 2020 mcmnth 2 mcday 29\n"
              "mcnmth 2 mcday 29\njday= 60\n");
}

namespace {

struct InvalidDate {
    int date;
    const char* message;
};

const InvalidDate INVALIDDATES[] = {
    {20210229, "CALENDR: invalid base day of base date input: 29\n"},
    {20201301, "CALENDR: invalid base month input: 13\n"},
    {20200001, "CALENDR: invalid base month input: 0\n"},
    {20201300, "CALENDR: invalid base month input: 13\n"},  // month reported before day
    {20200100, "CALENDR: invalid base day of base date input: 0\n"},
    {20200431, "CALENDR: invalid base day of base date input: 31\n"},
};

class CalendarInvalidDate : public testing::TestWithParam<InvalidDate> {};

}  // namespace

// The run ends with status 0 and the message; standard output is sent to
// standard error in the dying child so the message can be matched.
TEST_P(CalendarInvalidDate, InvalidDatesEndTheRunWithTheirMessage)
{
    const InvalidDate& c = GetParam();
    // The statement runs in a child process, so the exit does not end the test program. A date
    // that gjuldate accepts makes the child return instead of exit, which fails the test too.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            gjuldate(c.date);
        },
        testing::ExitedWithCode(0), c.message)
        << c.date;
}

INSTANTIATE_TEST_SUITE_P(Dates, CalendarInvalidDate, testing::ValuesIn(INVALIDDATES),
                         [](const testing::TestParamInfo<InvalidDate>& param) {
                             return std::to_string(param.param.date);
                         });

namespace {

struct MonthAndDay {
    int yr, jul, mon, day;
};

// Day 60 is 29 February in 2020 but 1 March in 2021, where January and February take 59 days. A
// day of zero or below is not rejected: it comes back unchanged in month 1, so -5 gives month 1,
// day -5.
const MonthAndDay MONTHSANDDAYS[] = {
    {2020, 60, 2, 29}, {2021, 60, 3, 1}, {2020, 366, 12, 31}, {2021, 365, 12, 31},
    {2021, 0, 1, 0},   {0, 0, 1, 0},     {2023, 182, 7, 1},   {2021, -5, 1, -5},
};

// "Year2021DayMinus5": a test name holds no sign.
std::string yearday(const testing::TestParamInfo<MonthAndDay>& param)
{
    const int jul = param.param.jul;
    return "Year" + std::to_string(param.param.yr) + "Day" + (jul < 0 ? "Minus" : "") +
           std::to_string(jul < 0 ? -jul : jul);
}

class CalendarDayOfYear : public testing::TestWithParam<MonthAndDay> {};

}  // namespace

TEST_P(CalendarDayOfYear, MonthAndDayFromDayOfYear)
{
    const MonthAndDay& c = GetParam();
    // No table entry expects -99, so an output that dayfromjul leaves unset shows up as a
    // mismatch.
    int mon = -99, day = -99;
    dayfromjul(c.yr, c.jul, mon, day);
    EXPECT_EQ(mon, c.mon) << c.yr << " " << c.jul;
    EXPECT_EQ(day, c.day) << c.yr << " " << c.jul;
}

INSTANTIATE_TEST_SUITE_P(Days, CalendarDayOfYear, testing::ValuesIn(MONTHSANDDAYS), yearday);

TEST(Calendar, DayBeyondTheYearEndsTheRun)
{
    int mon, day;
    // The day in the message is what remains after the whole year: 366 - 365 = 1. The anchors
    // require the message to be the child's entire output.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            dayfromjul(2021, 366, mon, day);
        },
        testing::ExitedWithCode(0), "^error day 1 jul 366 yr 2021\n$");
    // A leap year takes one day more, so 370 - 366 leaves 4.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            dayfromjul(2020, 370, mon, day);
        },
        testing::ExitedWithCode(0), "^error day 4 jul 370 yr 2020\n$");
}
