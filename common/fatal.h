#pragma once
// Starting and ending a run, and reporting failed netCDF calls on standard output.

#include <string>

// At the start of every program: standard input, output or error that the
// launcher left closed are opened on /dev/null, so that no file the run opens
// takes their numbers and receives its report lines; and a reader of the
// report that goes away (a closed pipe) no longer ends the run halfway, as a
// failed write to standard output stops nothing.
void startrun();

// One line on standard error: the program's name, then the text.
void notice(const std::string& text);

// Ends the run after a failure: flushes standard output and exits with status
// 0, so that only the output lines and the files written tell the failure, or
// with status 1 when the environment variable CMAQGSI_STRICT is exactly "1",
// for cycle scripts that go by the status. Nothing of its own is printed.
[[noreturn]] void fatalstop();

// Ends a run that did what it was asked: flushes standard output and exits
// with status 0 whatever CMAQGSI_STRICT holds.
[[noreturn]] void normalend();

// Ends the run after a failure whose cause the standard output lines do not
// state: one line on standard error names the program and the cause, then
// the failure stop.
[[noreturn]] void fatalcause(const std::string& cause);

// netCDF's message for a status, cut to 80 characters, trailing blanks removed.
std::string errtext(int status);

// Prints the message line, then the error text of the status on its own line.
void ncreport(const std::string& msg, int status);

// As ncreport, then the failure stop.
[[noreturn]] void ncfatal(const std::string& msg, int status);

// Prints the message line alone, then the failure stop.
[[noreturn]] void fatalmsg(const std::string& msg);
