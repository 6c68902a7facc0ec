#pragma once
// Malformed inputs for the programs: valid small cases written with casegen,
// then one input file mutated. A case is (input, mutation class, seed): the
// same triple always gives the same bytes, so a finding is kept as its triple
// and regenerated on demand.

#include <cstdint>
#include <string>
#include <vector>

#include "cdflayout.h"

namespace fuzz {

// Grid of the small cases: the converter built for this grid reads them, and
// the updater takes it from the analysis.
constexpr int NCOL = 23, NROW = 17, NLAY = 6;

// Cycle of the small cases.
const char* const CYCLE = "2020070112";

struct Case {
    std::string input;  // one of inputs()
    std::string cls;    // one of classes()
    std::uint64_t seed = 0;
};

// The inputs: "grid", "met2d", "met3d", "restart" (read by the converter),
// "analysis", "urestart" (read by the updater; urestart is its restart file).
const std::vector<std::string>& inputs();

// The mutation classes.
const std::vector<std::string>& classes();

// "converter" or "updater": the program that reads the input.
std::string programof(const std::string& input);

// Writes the valid case of a program ("converter" or "updater") under dir,
// with every folder it needs; 0 or a netCDF status.
int writebase(const std::string& program, const std::string& dir);

// Where the input lies in a case written by writebase.
std::string inputpath(const std::string& input, const std::string& dir);

// Environment and arguments that run the program on the case under dir.
std::vector<std::string> environment(const std::string& program, const std::string& dir);
std::vector<std::string> arguments(const std::string& program);

// Replaces the valid file at path by its mutant. Returns a one-line
// description of what was done, or an empty string when the case could not
// be made (the file is then unchanged).
std::string mutate(const Case& c, const std::string& path);

// The numeric fields of a classic, 64-bit-offset or 64-bit-data header
// (record count, dimension lengths, attribute and name lengths, ranks,
// dimension ids, types, sizes and offsets of the variables) and the header's
// length. False when the bytes hold no header that can be followed to its end.
using HeaderField = ::HeaderField;
bool headerfields(const std::string& bytes, std::vector<HeaderField>& fields, std::size_t& headerlen);

}  // namespace fuzz
