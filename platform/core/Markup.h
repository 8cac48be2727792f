#pragma once

#include <string>

// Text made safe inside HTML or XML content and attribute values; what XML 1.0 does not allow
// (control characters, U+FFFE, ill-formed UTF-8) becomes U+FFFD.
std::string EscapeMarkup(const std::string& text);

// The same with the five named entities of XML (&amp; &lt; &gt; &quot; &apos;), for readers of
// a simpler markup that take no character references, such as notification servers.
std::string EscapeMarkupNamed(const std::string& text);
