/*
 * Repeats a text and counts a part's matches for the tests.
 */
#include "text_helpers.h"

std::string Repeat(const std::string& text, size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Moving on by one finds overlaps: "aa" counts twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}
