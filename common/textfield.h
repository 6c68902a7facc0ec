#pragma once
// Fixed-width, blank-padded text fields, as the cycle scripts' settings and
// the composed file names are held.

#include <cstddef>
#include <string>

// Width of every path and directory field.
constexpr std::size_t PATHLEN = 256;

// The value cut to `width` characters or padded with blanks to it.
std::string field(const std::string& value, std::size_t width);

// The value without its trailing blanks.
std::string trimmed(const std::string& value);

// True when the value holds only blanks (or nothing).
bool isblank(const std::string& value);

// The value of an environment variable; an unset variable reads as empty.
std::string envvalue(const char* name);

// A path or directory value in its 256-character field. A value that does not
// fit stops the run with a message naming `what`: a cut path could name a
// different file than the one meant.
std::string pathfield(const std::string& what, const std::string& value);
