#pragma once
// The converter's driver: one cycle time from the argument and the
// environment to the first-guess file.

#include <string>

// The converter's grid, fixed when it is built.
#ifndef CONVERTER_NCOL
#define CONVERTER_NCOL 187
#endif
#ifndef CONVERTER_NROW
#define CONVERTER_NROW 187
#endif
#ifndef CONVERTER_NLAY
#define CONVERTER_NLAY 44
#endif

// What sets one edition of the converter apart.
struct ConverterEdition {
    const char* name;  // program name, for reports on standard error
    bool datedirs;     // met and grid files in YYYY/MM/DD directories, echoed on the "QKV: yyyy" line
};

extern const ConverterEdition PELGRANE2020;
extern const ConverterEdition PELGRANE;

// Runs one conversion; ends the process.
[[noreturn]] void runconverter(const ConverterEdition& edition, int argc, char** argv);

// An integer field read the way a fixed-width integer field is read: blanks
// anywhere are ignored (all blanks read as 0), one leading sign is allowed.
// False when the field holds anything else or does not fit 32 bits.
bool intfield(const std::string& text, int& value);

// The first item of a free-form list read as an integer; items end at a
// blank, a comma or a slash. False when that item is not an integer.
bool freeint(const std::string& text, int& value);
