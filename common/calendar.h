#pragma once
// Calendar arithmetic of the converter. A year divisible by 4 is a leap year;
// there is no century rule (1900 and 2100 count as leap years).

// Leap index: 1 for an ordinary year, 2 for a leap year.
int leapindex(int yr);

// Length of month `mon` (1 to 12) for the leap index.
int monthlength(int mon, int leap);

// Day of the year of the date YYYYMMDD. Echoes its work; an invalid month or
// day ends the run with a message.
int gjuldate(int mbdate);

// Month and day of day `jul` of year `yr`. A day beyond the end of the year
// ends the run with a message; a day of 0 or below falls in January.
void dayfromjul(int yr, int jul, int& mon, int& day);
