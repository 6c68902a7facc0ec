#pragma once
// The record of analyses beside the restart (recordpath): one line per
// analysis taken, newest last, in the form of recordformat.h. A line is added
// once the restart holds the analysis on disk, and cut away again with the
// update when the update's journal is taken back.

#include <ctime>
#include <string>

#include "recordformat.h"
#include "region.h"

// CRC-32 (zlib's) of n floats taken as big-endian IEEE values, as a netCDF
// file stores them, so that a reader of the file can check it.
unsigned long regioncrc(const float* values, long n);

// What one line of the record says.
struct RecordEntry {
    std::string cycle;
    std::time_t utc = 0;  // when the restart took the analysis
    No2Region region;
    unsigned long analysiscrc = 0;  // regioncrc of the analysis
    unsigned long restartcrc = 0;   // regioncrc of the restart's region after the write, in its own unit
    std::string increment;          // the increment file, absolute
};

// The line, newline included.
std::string recordline(const RecordEntry& e);

// Appends one line to the record and puts it on disk. Empty text, or what
// went wrong. Undone by applying the journal saved before it.
std::string appendrecord(const std::string& restart, const std::string& line);

// The record's size in bytes, or -1 when there is none yet.
long long recordbytes(const std::string& restart);

// Brings the record back to `before` bytes, what it held before an
// interrupted update: a line the update added, whole or cut by a kill, goes;
// a record it began (before -1) goes altogether. Empty text, or what went wrong.
std::string cutrecord(const std::string& restart, long long before);
