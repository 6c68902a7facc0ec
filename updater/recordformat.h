#pragma once
// One line of the record of analyses beside a restart: the cycle, the UTC
// time of the update, the region (nx x ny x nz), the CRC-32 of the analysis'
// region and of the restart's region after the write, the increment file.
// The updater writes it with the format; the cycle runner reads it with the
// pattern, which the build copies from this line into cmaqgsi/recordformat.py
// (cmake/RecordFormat.cmake): change the two together, here only.
#define RECORDLINEFORMAT "%s %s %dx%dx%d %08lx %08lx %s\n"
#define RECORDLINEPATTERN R"re((\d{10}) (\S+) (\d+)x(\d+)x(\d+) ([0-9a-f]{8}) ([0-9a-f]{8}) (.+))re"
