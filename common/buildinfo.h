#pragma once
// What a program answers to --help and --version.

#include <string>

// "<version> (commit <commit>)": the project's version and the commit it was built from.
std::string buildversion();

// Answers an option given as the first argument and ends the run: --help
// prints `usage` (status 0), --version the program's name and buildversion()
// (status 0); any other argument beginning with "--" is refused on standard
// error (status 2): it is never taken for a value. Returns when the first
// argument is no option.
void answeroptions(int argc, char** argv, const char* name, const std::string& usage);
