#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/ucnv.h>

// What both XML readers share about a document's bytes.

// The encoding that applies to a document, and the length of its byte-order mark.
struct XmlEncoding {
    std::string name;
    std::size_t markLength = 0;
};

// The byte-order mark decides, as browsers do; else the declaration, else UTF-8. Empty for
// a document in a 16- or 32-bit form without a mark or in EBCDIC, which the parser works out
// itself.
XmlEncoding XmlEncodingOf(const std::string& bytes);

bool IsUtf8Name(const std::string& encoding);

// An encoding label as browsers read it: white space around it ignored, Latin-1 and ASCII as
// windows-1252, of which they are a part; empty for a label that names no encoding known here.
std::string BrowserEncoding(const std::string& label);

// Raises for the first byte sequence that is not valid in the encoding, naming its bytes and
// where it stands. An encoding unknown here is left to the parser, which names it.
void CheckXmlBytes(const char* begin, const char* end, const std::string& encoding);

// bytes in encoding as UTF-8; a byte sequence not valid in it becomes U+FFFD. Raises
// Exception for an encoding it does not know.
std::string Utf8Of(std::string_view bytes, const std::string& encoding);

// " (line 3, column 14)", for messages.
std::string XmlPosition(std::uint64_t line, std::uint64_t column);

struct XmlConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
