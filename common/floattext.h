#pragma once
// The text of a 32-bit float in the echo lines.

#include <string>

// The shortest decimal text that reads back as the same float, so that no
// echo line shows two equal numbers for values that differ, or a threshold
// for a value beyond it. Not-a-number is "nan" whatever its sign bit;
// infinities are "inf" and "-inf".
std::string floattext(float value);
