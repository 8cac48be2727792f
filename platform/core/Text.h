#pragma once

#include <string>

// Narrow text throughout the reader is UTF-8.

// Whole-string comparison with Unicode case folding, as a user would read two names.
bool SameTextIgnoringCase(const std::string& a, const std::string& b);

// The text as a JSON string literal, quotes included; the text is UTF-8.
std::string JsonString(const std::string& text);
// Appends it so to json; runs that need no escape go in whole.
void AppendJsonString(std::string& json, const std::string& text);
