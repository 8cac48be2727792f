/*
 * Works out how an XML document's bytes are encoded and turns them into checked UTF-8.
 * XmlEncodingOf takes the encoding from a byte order mark, then from the XML declaration, else
 * UTF-8, and gives the mark's length to skip. CheckXmlBytes passes well-formed UTF-8 quickly and
 * otherwise runs an ICU converter that stops at the first bad sequence and names its bytes, line
 * and column. Utf8Of converts through ICU in fixed pieces, and BrowserEncoding turns a label into
 * a converter name or the empty string.
 */
#include "XmlEncoding.h"

#include "Exception.h"
#include "Text.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <strings.h>

#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

std::string XmlPosition(std::uint64_t line, std::uint64_t column)
{
    return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

namespace {

bool StartsWith(const std::string& bytes, const char* prefix)
{
    return bytes.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The encoding pseudo-attribute of an XML declaration in an ASCII-compatible encoding.
std::string DeclaredEncoding(const std::string& bytes)
{
    // The declaration is only looked for at the very first byte, so a document that starts with
    // white space gets no declared encoding.
    if (!StartsWith(bytes, "<?xml"))
        return {};
    // A declaration is short; a document without its end is not searched whole.
    const std::string head = bytes.substr(0, 1024);
    const std::string declaration = head.substr(0, head.find("?>"));
    // The first "encoding" in the declaration is used; adding 8 skips that word's letters before
    // looking for "=".
    auto at = declaration.find("encoding");
    if (at == std::string::npos)
        return {};
    at = declaration.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string::npos || declaration[at] != '=')
        return {};
    at = declaration.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || (declaration[at] != '"' && declaration[at] != '\''))
        return {};
    // The value ends at the same quote that opened it; an unclosed value gives the empty string,
    // which the caller reads as UTF-8.
    const auto end = declaration.find(declaration[at], at + 1);
    return end == std::string::npos ? std::string() : declaration.substr(at + 1, end - at - 1);
}

} // namespace

XmlEncoding XmlEncodingOf(const std::string& bytes)
{
    if (StartsWith(bytes, "\xEF\xBB\xBF"))
        return {"UTF-8", 3};
    // The four-byte FF FE 00 00 mark is tested before FF FE, which is its prefix, so it gets the
    // empty result instead of UTF-16LE.
    if (bytes.compare(0, 4, std::string("\xFF\xFE\0\0", 4)) == 0)
        return {};
    if (StartsWith(bytes, "\xFE\xFF"))
        return {"UTF-16BE", 2};
    if (StartsWith(bytes, "\xFF\xFE"))
        return {"UTF-16LE", 2};
    if (!bytes.empty() && bytes[0] == '\0')
        return {};
    if ((bytes.size() > 1 && bytes[1] == '\0') || StartsWith(bytes, "\x4C\x6F\xA7\x94"))
        return {};
    // With no mark and no declared encoding, the default is UTF-8 with nothing to skip.
    const std::string declared = DeclaredEncoding(bytes);
    return {declared.empty() ? "UTF-8" : declared, 0};
}

bool IsUtf8Name(const std::string& encoding)
{
    // Matches either spelling in any case, so "utf8" counts but "utf-16" does not.
    return strcasecmp(encoding.c_str(), "UTF-8") == 0 || strcasecmp(encoding.c_str(), "UTF8") == 0;
}

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), ASCII eight bytes at a time: a converter's pass costs as much as a tenth of the
// parse.
bool IsValidUtf8(const char* begin, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* const stop = reinterpret_cast<const unsigned char*>(end);
    while (p != stop) {
        if (stop - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // The mask keeps the high bit of each of the eight bytes; when all are clear the eight
            // bytes are ASCII and skipped at once.
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Lead bytes C0, C1 and F5 to FF can only start overlong or out-of-range forms, so they
        // fall to the final else and fail.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // Narrowing the second byte's range rejects the rest: after ED, A0 would start a
            // surrogate (ED A0 80 is U+D800); after F4, 90 would pass U+10FFFF.
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // Checking the length first keeps a sequence cut off by the end from reading past it.
        if (stop - p < length || p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += length;
    }
    return true;
}

} // namespace

void CheckXmlBytes(const char* begin, const char* end, const std::string& encoding)
{
    // Only valid UTF-8 takes the fast path; invalid UTF-8 goes through the converter to locate the
    // fault.
    if (IsUtf8Name(encoding) && IsValidUtf8(begin, end))
        return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, XmlConverterCloser> converter(ucnv_open(encoding.c_str(), &status));
    // An encoding ICU cannot open is not checked here.
    if (U_FAILURE(status))
        return;
    // With the stop callback the conversion ends with a failure at the first invalid sequence
    // instead of substituting a character.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    UChar buffer[16 * 1024];
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    const char* source = begin;
    for (;;) {
        UChar* target = buffer;
        status = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, buffer + std::size(buffer), &source, end, nullptr,
                       true, &status);
        // Columns count UTF-16 units but skip trail surrogates, so a character outside the BMP
        // adds one column.
        for (const UChar* c = buffer; c != target; ++c) {
            if (*c == u'\n') {
                ++line;
                column = 1;
            } else if (!U16_IS_TRAIL(*c)) {
                ++column;
            }
        }
        // A full buffer only means more to convert; source has moved on and the counts carry into
        // the next pass.
        if (status == U_BUFFER_OVERFLOW_ERROR)
            continue;
        if (!U_FAILURE(status))
            return;
        char invalid[32];
        int8_t length = sizeof invalid;
        UErrorCode ignored = U_ZERO_ERROR;
        ucnv_getInvalidChars(converter.get(), invalid, &length, &ignored);
        std::string message = length == 1 ? "Invalid byte" : "Invalid byte sequence";
        for (int8_t i = 0; i < length; ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " 0x%02X", static_cast<unsigned char>(invalid[i]));
            message += hex;
        }
        throw Exception(message + " for the encoding " + encoding + XmlPosition(line, column));
    }
}

std::string Utf8Of(std::string_view bytes, const std::string& encoding)
{
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, XmlConverterCloser> from(
        ucnv_open(encoding.c_str(), &status));
    if (U_FAILURE(status))
        throw Exception("The encoding " + encoding + " is not supported");
    const std::unique_ptr<UConverter, XmlConverterCloser> to(ucnv_open("UTF-8", &status));
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // Converted a piece at a time, through a pivot of our own, so that nothing is allocated
    // for the worst case.
    char piece[16 * 1024];
    UChar pivot[1024];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    const char* source = bytes.data();
    // The reset flag is true only on the first call; later calls keep the converters' state and
    // the pivot pointers, so text already in the pivot is not lost between pieces.
    for (bool first = true;; first = false) {
        char* target = piece;
        status = U_ZERO_ERROR;
        ucnv_convertEx(to.get(), from.get(), &target, piece + sizeof piece, &source,
                       bytes.data() + bytes.size(), pivot, &pivotSource, &pivotTarget,
                       pivot + std::size(pivot), first, true, &status);
        out.append(piece, static_cast<std::size_t>(target - piece));
        if (status == U_BUFFER_OVERFLOW_ERROR)
            continue;
        if (U_FAILURE(status))
            throw Exception("The document cannot be read in the encoding " + encoding);
        return out;
    }
}

std::string BrowserEncoding(const std::string& label)
{
    // Latin-1 and ASCII labels are read as windows-1252; any other label is kept only if ICU can
    // open a converter for it.
    const std::string name = LowerAscii(std::string(Trimmed(label)));
    if (name.empty())
        return {};
    for (const char* latin : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii",
                              "iso_8859-1", "cp819", "ibm819", "csisolatin1", "iso-ir-100"})
        if (name == latin)
            return "windows-1252";
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, XmlConverterCloser> known(ucnv_open(name.c_str(), &status));
    return U_FAILURE(status) ? std::string() : name;
}
