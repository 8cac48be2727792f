#include "XmlStreamReader.h"

#include "Exception.h"
#include "HtmlEntities.h"
#include "XmlEncoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>

#include <expat.h>

namespace {

// The limits, as for XmlReader: expansion to at most the floor or the document's bytes times
// the factor; memory likewise.
constexpr std::size_t expansionFloor = 1000000;
constexpr float expansionPerByte = 8;
constexpr std::size_t memoryFloor = 64 * 1024 * 1024;
constexpr std::size_t memoryPerByte = 32;

// Memory that the parse on this thread may still take. Expat's allocation hooks get no
// context of their own.
struct Budget {
    std::size_t live = 0;
    std::size_t limit = 0;
};
thread_local Budget* budget = nullptr;

class BudgetScope {
public:
    explicit BudgetScope(Budget& current) : previous_(budget) { budget = &current; }
    ~BudgetScope() { budget = previous_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    Budget* previous_;
};

// Each block starts with its size, padded to keep the rest aligned.
constexpr std::size_t header = alignof(std::max_align_t);

void* Allocate(std::size_t size)
{
    if (size > budget->limit - std::min(budget->limit, budget->live))
        return nullptr;
    auto* block = static_cast<char*>(std::malloc(size + header));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    budget->live += size;
    return block + header;
}

void Free(void* pointer)
{
    if (!pointer)
        return;
    char* block = static_cast<char*>(pointer) - header;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    budget->live -= size;
    std::free(block);
}

void* Reallocate(void* pointer, std::size_t size)
{
    if (!pointer)
        return Allocate(size);
    char* block = static_cast<char*>(pointer) - header;
    std::size_t old;
    std::memcpy(&old, block, sizeof old);
    if (size > old && size - old > budget->limit - std::min(budget->limit, budget->live))
        return nullptr;
    auto* grown = static_cast<char*>(std::realloc(block, size + header));
    if (!grown)
        return nullptr;
    std::memcpy(grown, &size, sizeof size);
    budget->live = budget->live - old + size;
    return grown + header;
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

struct Reading {
    XML_Parser parser;
    XmlContentHandler& handler;
    Budget& memory;
    bool inContent = false;
    bool exhausted = false;
    std::exception_ptr failure;
};

Reading& ReadingOf(void* data)
{
    return *static_cast<Reading*>(data);
}

// Runs a step of the handler; what it raises ends the parse and is raised after it.
template <class Step> void Guarded(Reading& reading, Step step)
{
    if (reading.failure || reading.exhausted)
        return;
    try {
        step();
    } catch (...) {
        reading.failure = std::current_exception();
        XML_StopParser(reading.parser, XML_FALSE);
    }
}

// What goes to the handler counts as the memory a lean tree of it would take.
bool Hand(Reading& reading, std::size_t bytes)
{
    Budget& memory = reading.memory;
    if (bytes > memory.limit - std::min(memory.limit, memory.live)) {
        reading.exhausted = true;
        XML_StopParser(reading.parser, XML_FALSE);
        return false;
    }
    memory.live += bytes;
    return true;
}

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
{
    Reading& reading = ReadingOf(data);
    reading.inContent = true;
    constexpr std::size_t elementBytes = 64, attributeBytes = 32;
    std::size_t bytes = elementBytes + std::strlen(name);
    for (const XML_Char** attribute = attributes; *attribute; ++attribute)
        bytes += attributeBytes / 2 + std::strlen(*attribute);
    if (!reading.exhausted && Hand(reading, bytes))
        Guarded(reading, [&] { reading.handler.StartElement(name, attributes); });
}

void XMLCALL EndElement(void* data, const XML_Char*)
{
    Reading& reading = ReadingOf(data);
    Guarded(reading, [&] { reading.handler.EndElement(); });
}

void XMLCALL Characters(void* data, const XML_Char* text, int length)
{
    Reading& reading = ReadingOf(data);
    if (!reading.exhausted && Hand(reading, static_cast<std::size_t>(length)))
        Guarded(reading, [&] {
            reading.handler.Characters(std::string_view(text, static_cast<std::size_t>(length)));
        });
}

// What the document type asks for gets the HTML entity declarations, what the content asks
// for is empty.
int XMLCALL ExternalEntity(XML_Parser parser, const XML_Char* context, const XML_Char*,
                           const XML_Char*, const XML_Char*)
{
    if (ReadingOf(XML_GetUserData(parser)).inContent)
        return XML_STATUS_OK;
    const Parser subset(XML_ExternalEntityParserCreate(parser, context, nullptr));
    if (!subset)
        return XML_STATUS_ERROR;
    const std::string& declarations = HtmlEntityDeclarations();
    return XML_Parse(subset.get(), declarations.data(), static_cast<int>(declarations.size()),
                     XML_TRUE);
}

} // namespace

void ReadXmlStream(const std::string& bytes, XmlContentHandler& handler,
                   const std::string& encodingOverride)
{
    XmlEncoding encoding = XmlEncodingOf(bytes);
    if (encoding.markLength == 0) {
        // Labels as browsers take them; one that names nothing is no encoding.
        if (const std::string given = BrowserEncoding(encodingOverride); !given.empty()) {
            encoding.name = given;
        } else if (!encoding.name.empty()) {
            const std::string declared = BrowserEncoding(encoding.name);
            encoding.name = declared.empty() ? "UTF-8" : declared;
        }
    }
    std::string_view text(bytes);
    std::string transcoded;
    const XML_Char* parserEncoding = nullptr; // a 16- or 32-bit form without a mark: expat's
    // UTF-8 the parser checks itself; the bytes are looked at again only when it fails, for a
    // message that names the bad byte.
    const bool utf8 = !encoding.name.empty() && IsUtf8Name(encoding.name);
    const auto checkBytes = [&] {
        CheckXmlBytes(bytes.data() + encoding.markLength, bytes.data() + bytes.size(),
                      encoding.name);
    };
    if (!encoding.name.empty()) {
        text.remove_prefix(encoding.markLength);
        if (!utf8) {
            checkBytes();
            transcoded = Utf8Of(text, encoding.name);
            text = transcoded;
        }
        parserEncoding = "UTF-8";
    }
    const std::size_t memoryLimit = std::max(memoryFloor, bytes.size() * memoryPerByte);
    const std::string memoryMessage =
        "The document needs more than " + std::to_string(memoryLimit) + " bytes of memory";
    Budget memory{0, memoryLimit};
    const BudgetScope scope(memory);
    const XML_Memory_Handling_Suite allocation{Allocate, Reallocate, Free};
    const Parser parser(XML_ParserCreate_MM(parserEncoding, &allocation, nullptr));
    if (!parser)
        throw XmlLimitExceeded(memoryMessage);
    Reading reading{parser.get(), handler, memory, false, false, nullptr};
    XML_SetUserData(parser.get(), &reading);
    XML_SetElementHandler(parser.get(), StartElement, EndElement);
    XML_SetCharacterDataHandler(parser.get(), Characters);
    if (!XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_ALWAYS))
        throw Exception("The XML library was built without document types");
    XML_SetExternalEntityRefHandler(parser.get(), ExternalEntity);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), expansionPerByte);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), expansionFloor);

    // In pieces, since the parser copies what it is given and a whole large document would be
    // held twice; each piece twice the last, since the parser scans a token that a piece leaves
    // unfinished again from its start with the next: a document of one long comment or
    // attribute then costs a few scans of its size, not one for every piece.
    constexpr std::size_t maxPiece = 256 * 1024 * 1024;
    std::size_t piece = 64 * 1024;
    XML_Status status = XML_STATUS_OK;
    for (std::size_t at = 0; status == XML_STATUS_OK; piece = std::min(2 * piece, maxPiece)) {
        const std::size_t length = std::min(piece, text.size() - at);
        if (length == 0) { // an empty document: expat has no buffer of no bytes to give
            status = XML_Parse(parser.get(), "", 0, XML_TRUE);
            break;
        }
        void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(length));
        if (!buffer)
            throw XmlLimitExceeded(memoryMessage);
        std::memcpy(buffer, text.data() + at, length);
        at += length;
        const bool last = at == text.size();
        status = XML_ParseBuffer(parser.get(), static_cast<int>(length), last);
        if (last)
            break;
    }
    if (reading.failure)
        std::rethrow_exception(reading.failure);
    const std::string where = XmlPosition(XML_GetCurrentLineNumber(parser.get()),
                                          XML_GetCurrentColumnNumber(parser.get()) + 1);
    if (reading.exhausted)
        throw XmlLimitExceeded(memoryMessage + where);
    if (status == XML_STATUS_OK)
        return;
    if (utf8)
        checkBytes();
    switch (const XML_Error error = XML_GetErrorCode(parser.get())) {
    case XML_ERROR_NO_MEMORY:
        throw XmlLimitExceeded(memoryMessage + where);
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
        throw XmlLimitExceeded("The document's entities expand it more than " +
                        std::to_string(static_cast<int>(expansionPerByte)) + " times" + where);
    default:
        throw Exception(XML_ErrorString(error) + where);
    }
}
