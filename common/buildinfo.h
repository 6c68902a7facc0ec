#pragma once
// What a program answers to --help and --version.

#include <string>

// "<version> (commit <commit>)": the project's version and the commit it was built from.
std::string buildversion();

// The usage text with each "{program}" replaced by the name the program was
// run under: a tool installed under another name tells that name.
std::string usagefor(const std::string& usage, const char* name);

// Answers --help (or -h) or --version given as the first argument and ends
// the run: --help prints `usage`, --version the program's name and
// buildversion(), both with status 0. Returns otherwise.
void answerhelp(int argc, char** argv, const char* name, const std::string& usage);

// As answerhelp; then any argument before a lone "--" that is an option
// ("--" and anything, or a dash and a letter) is refused on standard error
// (status 2): it is never taken for a value. So is an argument beyond the first `arguments` ones
// (any number when negative): a program never passes over what it was given.
void answeroptions(int argc, char** argv, const char* name, const std::string& usage, int arguments = -1);
