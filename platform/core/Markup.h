#pragma once

#include <string>

// Text made safe inside HTML or XML content and attribute values; what XML 1.0 does not allow
// (control characters, U+FFFE, ill-formed UTF-8) becomes U+FFFD.
std::string EscapeMarkup(const std::string& text);
