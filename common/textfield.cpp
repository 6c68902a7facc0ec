/*
 * Converts between plain strings and blank-padded fields, where trailing blanks carry no meaning.
 */
#include "textfield.h"

#include <cstdlib>

#include "fatal.h"

std::string field(const std::string& value, std::size_t width)
{
    std::string f = value.substr(0, width);
    f.resize(width, ' ');
    return f;
}

std::string trimmed(const std::string& value)
{
    // For "ab  " the last non-blank is at 1, so two characters stay; an all-blank value gives npos
    // and becomes empty.
    std::size_t end = value.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : value.substr(0, end + 1);
}

bool isblank(const std::string& value) { return value.find_first_not_of(' ') == std::string::npos; }

std::string envvalue(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string pathfield(const std::string& what, const std::string& value)
{
    // Trailing blanks go before measuring: 250 characters followed by 20 blanks still fit.
    std::string t = trimmed(value);
    if (t.size() > PATHLEN)
        fatalmsg(what + " is too long: " + std::to_string(t.size()) + " characters, at most " +
                 std::to_string(PATHLEN) + " fit: " + t);
    return field(t, PATHLEN);
}
