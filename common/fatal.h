#pragma once
// Ending a run, and reporting failed netCDF calls on standard output.

#include <string>

// Ends the run: flushes standard output and exits with status 0. Every end of
// a run, after a failure as after success, goes through here, so only the
// output lines and the files written tell success from failure.
[[noreturn]] void fatalstop();

// netCDF's message for a status, cut to 80 characters, trailing blanks removed.
std::string errtext(int status);

// Prints the message line, then the error text of the status on its own line.
void ncreport(const std::string& msg, int status);

// As ncreport, then the fatal stop.
[[noreturn]] void ncfatal(const std::string& msg, int status);

// Prints the message line alone, then the fatal stop.
[[noreturn]] void fatalmsg(const std::string& msg);
