// Building and searching the texts the tests feed the program and read
// back from it.
#pragma once

#include <cstddef>
#include <string>

// The text, so many times over.
std::string Repeat(const std::string& text, size_t times);

// How many times the part stands in the text, overlapping ones included.
size_t Occurrences(const std::string& text, const std::string& part);
