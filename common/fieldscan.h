#pragma once
// Summaries of whole fields, each in one pass that the compiler turns into
// vector instructions. They give to the bit what a plain loop over the cells
// in order gives: a largest or smallest value is the first cell holding it
// (so a zero keeps the sign of the first zero), and cells that are not a
// number are passed over.

#include <cstddef>

// Largest element of a field, passing over elements that are not a number; an
// empty field gives the most negative finite float, a field with no number at
// all gives not-a-number.
float maxof(const float* a, std::size_t n);

// Largest and smallest element in one pass, alike; an empty field gives the
// most negative and the largest finite float respectively.
void rangeof(const float* a, std::size_t n, float& max, float& min);

// An analysis in one pass: its range, and its cells that are not a finite
// number or hold `fill` (netCDF's fill value: a cell never written).
struct AnalysisScan {
    float max = 0.0f, min = 0.0f;  // as rangeof gives them
    long bad = 0;                  // cells not finite or equal to fill
    long firstbad = -1;            // the first of them, -1 when there is none
};
AnalysisScan scananalysis(const float* a, std::size_t n, float fill);

// One layer's increment d = a - b * scale (formed by the caller) summarised
// with what the update decides on.
struct IncrementScan {
    float max = 0.0f, min = 0.0f;  // range of d, as rangeof gives it
    float maxabs = 0.0f;           // largest |d| (0 when none is a number)
    bool changes = false;          // some a * resfactor differs from b
    bool nan = false;              // some d is not a number
};
// Adds the layer to `s`, which starts as made by startincrement().
IncrementScan startincrement();
void scanincrement(const float* a, const float* b, const float* d, std::size_t n, float resfactor, IncrementScan& s);
// After the last layer: a field without a single number is summarised as
// not-a-number.
void endincrement(IncrementScan& s, std::size_t n);

// The first cell that is not a finite number or holds `fill`, or with
// `positive` is zero or less; n when there is none.
std::size_t firstunfit(const float* a, std::size_t n, float fill, bool positive);

// Largest |a - b| over the cells, passing over differences that are not a number.
float maxdifference(const float* a, const float* b, std::size_t n);
