#include "XmlRecoveringReader.h"

#include "Exception.h"
#include "HtmlEntities.h"
#include "Text.h"
#include "XmlEncoding.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include <libxml/parser.h>

namespace {

constexpr std::size_t memoryFloor = 64 * 1024 * 1024;
constexpr std::size_t memoryPerByte = 32;

bool IsNameCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
}

// The reference that starts at text[at] ('&') as a character reference, the one kind the parser
// keeps after its first error: a named one by its character, anything else as its text.
std::string MendedReference(std::string_view text, std::size_t at, std::size_t& next)
{
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '#') {
        ++end;
        const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
        end += hex;
        const std::size_t digits = end;
        while (end < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[end]))
                                         : std::isdigit(static_cast<unsigned char>(text[end]))))
            ++end;
        if (end > digits && end < text.size() && text[end] == ';') {
            next = end + 1;
            return std::string(text.substr(at, next - at));
        }
        next = at + 1;
        return "&#38;";
    }
    while (end < text.size() && IsNameCharacter(text[end]))
        ++end;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    if (name.empty() || end >= text.size() || text[end] != ';') {
        next = at + 1;
        return "&#38;";
    }
    next = end + 1;
    if (const auto code = HtmlEntityCodePoint(name))
        return "&#" + std::to_string(static_cast<std::uint32_t>(*code)) + ";";
    // Declared in the document, or unknown: shown as written.
    return "&#38;" + std::string(name) + ";";
}

// HTML's elements that never hold anything, which pages write without closing them.
bool IsVoidElement(std::string_view name)
{
    static constexpr std::string_view names[] = {"br", "hr", "img", "wbr"};
    const std::string lower = LowerAscii(std::string(name));
    return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

// The end of the tag that starts at text[at] ('<'), quoted values respected; npos without one.
std::size_t TagEnd(std::string_view text, std::size_t at)
{
    char quote = 0;
    for (std::size_t k = at + 1; k < text.size(); ++k) {
        if (quote) {
            quote = text[k] == quote ? 0 : quote;
        } else if (text[k] == '"' || text[k] == '\'') {
            quote = text[k];
        } else if (text[k] == '>') {
            return k;
        } else if (text[k] == '<') {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// The faults of hand-written feeds that the parser would otherwise drop text for.
std::string Mended(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '&') {
            std::size_t next = at + 1;
            out += MendedReference(text, at, next);
            at = next;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += ' ';
            ++at;
            continue;
        }
        if (c != '<') {
            out += c;
            ++at;
            continue;
        }
        // Sections whose text is taken as it stands.
        for (const auto& [open, close] :
             {std::pair<std::string_view, std::string_view>{"<![CDATA[", "]]>"},
              {"<!--", "-->"},
              {"<?", "?>"}})
            if (text.compare(at, open.size(), open) == 0) {
                const std::size_t end = text.find(close, at + open.size());
                const std::size_t stop = end == std::string_view::npos ? text.size()
                                                                       : end + close.size();
                out.append(text, at, stop - at);
                at = stop;
                break;
            }
        if (at < text.size() && text[at] == '<') {
            std::size_t nameEnd = at + 1;
            while (nameEnd < text.size() && IsNameCharacter(text[nameEnd]))
                ++nameEnd;
            const std::size_t end = TagEnd(text, at);
            if (end != std::string_view::npos && IsVoidElement(text.substr(at + 1, nameEnd - at - 1)) &&
                text[end - 1] != '/') {
                out.append(text, at, end - at);
                out += "/>";
                at = end + 1;
            } else {
                out += '<';
                ++at;
            }
        }
    }
    return out;
}

// The text of bytes as UTF-8, by the encoding that applies to them.
std::string Utf8Text(const std::string& bytes, const std::string& override)
{
    const XmlEncoding found = XmlEncodingOf(bytes);
    const std::string_view body = std::string_view(bytes).substr(found.markLength);
    if (found.markLength > 0)
        return Utf8Of(body, found.name);
    std::string name = BrowserEncoding(override);
    if (name.empty())
        name = BrowserEncoding(found.name);
    if (name.empty() || IsUtf8Name(name)) {
        try {
            CheckXmlBytes(body.data(), body.data() + body.size(), "UTF-8");
            return std::string(body);
        } catch (const Exception&) {
            name = "windows-1252";
        }
    }
    return Utf8Of(body, name);
}

struct Reading {
    xmlParserCtxtPtr parser = nullptr;
    XmlContentHandler& handler;
    std::size_t memoryLeft;
    int open = 0;
    bool exhausted = false;
    bool sawElement = false;
    std::exception_ptr failure;
};

template <class Step> void Guarded(void* data, std::size_t bytes, Step step)
{
    auto& reading = *static_cast<Reading*>(data);
    if (reading.failure || reading.exhausted)
        return;
    if (bytes > reading.memoryLeft) {
        reading.exhausted = true;
        xmlStopParser(reading.parser);
        return;
    }
    reading.memoryLeft -= bytes;
    try {
        step(reading);
    } catch (...) {
        reading.failure = std::current_exception();
        xmlStopParser(reading.parser);
    }
}

void StartElement(void* data, const xmlChar* name, const xmlChar** attributes)
{
    static const char* none[] = {nullptr};
    const auto** pairs = attributes ? reinterpret_cast<const char**>(attributes) : none;
    std::size_t bytes = 64 + std::strlen(reinterpret_cast<const char*>(name));
    for (const char** attribute = pairs; *attribute; ++attribute)
        bytes += 16 + std::strlen(*attribute);
    Guarded(data, bytes, [&](Reading& reading) {
        reading.handler.StartElement(reinterpret_cast<const char*>(name), pairs);
        ++reading.open;
        reading.sawElement = true;
    });
}

void EndElement(void* data, const xmlChar*)
{
    Guarded(data, 0, [](Reading& reading) {
        if (reading.open > 0) {
            reading.handler.EndElement();
            --reading.open;
        }
    });
}

void Characters(void* data, const xmlChar* text, int length)
{
    const auto size = static_cast<std::size_t>(length);
    Guarded(data, size, [&](Reading& reading) {
        if (reading.open > 0)
            reading.handler.Characters({reinterpret_cast<const char*>(text), size});
    });
}

struct ParserFree {
    void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};

} // namespace

void ReadXmlRecovering(const std::string& bytes, XmlContentHandler& handler,
                       const std::string& encoding)
{
    const std::string text = Mended(Utf8Text(bytes, encoding));
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw Exception("The document is too large");
    // A handler of the first version: names as written, namespace declarations among the
    // attributes, as the stream reader gives them. Whatever concerns entities or document types
    // has no callback, so nothing is looked up, loaded or expanded.
    xmlSAXHandler sax{};
    sax.startElement = StartElement;
    sax.endElement = EndElement;
    sax.characters = Characters;
    sax.cdataBlock = Characters;
    const std::size_t memoryLimit = std::max(memoryFloor, bytes.size() * memoryPerByte);
    Reading reading{nullptr, handler, memoryLimit, 0, false, false, nullptr};
    const std::unique_ptr<xmlParserCtxt, ParserFree> parser(
        xmlCreatePushParserCtxt(&sax, &reading, nullptr, 0, nullptr));
    if (!parser)
        throw Exception("The XML library cannot start a parse");
    reading.parser = parser.get();
    xmlCtxtUseOptions(parser.get(), XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                                        XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    // At once, so that no token is scanned twice.
    xmlParseChunk(parser.get(), text.data(), static_cast<int>(text.size()), 1);
    if (reading.failure)
        std::rethrow_exception(reading.failure);
    if (reading.exhausted)
        throw XmlLimitExceeded("The document needs more than " + std::to_string(memoryLimit) +
                        " bytes of memory");
    if (!reading.sawElement)
        throw Exception("The document holds no element");
    for (; reading.open > 0; --reading.open)
        handler.EndElement();
}
