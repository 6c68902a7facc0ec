#pragma once
// Common ways of reading CMAQ's netCDF files (I/O API conventions: gridded
// variables (TSTEP, LAY, ROW, COL), column fastest) and of summarising fields.

#include <cstddef>
#include <string>

#include "fieldscan.h"

// The variable id left by a failed look-up: one netCDF rejects as naming no
// variable (-1 would name the global attributes).
constexpr int NOVARID = -2;

// Looks up dimension `name`, asks its length and compares it with `expected`.
// Each failure prints its own message and ends the run: `msgid` when the
// dimension is missing, `msglen` when its length cannot be had (both followed
// by the error text), `msgmatch` followed by the expected and the found length
// when they differ.
void dimcheck(int ncid, const char* name, int expected, const char* msgid, const char* msglen, const char* msgmatch);

// Echoes one line: the label, then the largest and the smallest element.
void echorange(const char* label, const float* a, std::size_t n);

// Whether a large field asks for huge pages. They cut the page faults of a
// field that is filled and swept many times (the converter's); where the
// kernel zeroes every huge page it hands out, a field filled once from a file
// and swept a few times (the updater's) loses more to that than it gains.
enum PageAdvice { HUGEPAGES, PLAINPAGES };

// A zero-filled field of n floats that lives until the process ends. Large
// fields are backed by huge pages where the system offers them and `advice`
// asks for them. A field that cannot be had ends the run with a message (a
// negative n counts as one too large to hold).
float* newfield(long n, PageAdvice advice = HUGEPAGES);

// Reads a hyperslab of a variable of the given rank (start and count hold one
// entry per dimension) straight into dest. A variable of another rank is not
// read and gives NC_EINVALCOORDS; otherwise netCDF's status.
int getslab(int ncid, int varid, int rank, const std::size_t* start, const std::size_t* count, float* dest);
int getslab(int ncid, int varid, int rank, const std::size_t* start, const std::size_t* count, int* dest);

// Reads a global attribute that holds one number. The value is set only when
// the read succeeds; an attribute of any other length counts as failed (NC_EINVAL).
int globalint(int ncid, const char* name, int& value);
int globalfloat(int ncid, const char* name, float& value);

// Whether anything exists at the path.
bool fileexists(const std::string& path);
