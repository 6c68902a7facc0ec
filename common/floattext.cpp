#include "floattext.h"

#include <charconv>
#include <cmath>

std::string floattext(float value)
{
    if (std::isnan(value)) return "nan";
    // At most a sign, nine digits, the point and a four-character exponent.
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}
