#include "XmlReader.h"

#include "Exception.h"
#include "HtmlEntities.h"
#include "Stream.h"
#include "Text.h"
#include "XmlEncoding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

static_assert(std::is_same_v<XMLCh, UChar>, "Xerces and ICU must share their UTF-16 unit");

static std::string Utf8From(const char16_t* text, std::size_t size)
{
    // Three bytes per unit cover every BMP character and U+FFFD; a pair needs only four.
    std::string out(size * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text,
                       static_cast<int32_t>(size), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        throw Exception("UTF-16 から UTF-8 への変換に失敗しました");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string ToUtf8(const XMLCh* text)
{
    if (!text)
        return {};
    return Utf8From(text, std::char_traits<char16_t>::length(text));
}

std::string ToUtf8(const std::u16string& text)
{
    return Utf8From(text.data(), text.size());
}

std::u16string ToXmlText(const std::string& utf8)
{
    std::u16string out(utf8.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        throw Exception("UTF-8 から UTF-16 への変換に失敗しました");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

namespace {

// An entity that stands for one character: its replacement text is that character or one
// character reference.
bool IsOneCharacter(const std::u16string& text)
{
    if (text.size() == 1 || (text.size() == 2 && U16_IS_LEAD(text[0]) && U16_IS_TRAIL(text[1])))
        return true;
    if (text.size() < 4 || text.compare(0, 2, u"&#") != 0 || text.back() != u';')
        return false;
    const bool hex = text[2] == u'x';
    const std::size_t first = hex ? 3 : 2;
    if (first >= text.size() - 1)
        return false;
    return std::all_of(text.begin() + first, text.end() - 1, [hex](char16_t c) {
        return (c >= u'0' && c <= u'9') ||
               (hex && ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')));
    });
}

} // namespace

XmlPlatform::XmlPlatform()
{
    try {
        xercesc::XMLPlatformUtils::Initialize();
    } catch (const xercesc::XMLException& e) {
        throw Exception(ToUtf8(e.getMessage()));
    }
}

XmlPlatform::~XmlPlatform()
{
    xercesc::XMLPlatformUtils::Terminate();
}

void XmlReader::ErrorRecorder::Record(const xercesc::SAXParseException& e)
{
    if (Failed())
        return;
    // The parser's messages quote names and values from the document.
    message_ = PrintableExcerpt(ToUtf8(e.getMessage()), 200) +
               XmlPosition(e.getLineNumber(), e.getColumnNumber());
}

void XmlReader::BoundedMemory::Limit(std::uint64_t bytes)
{
    limit_ = bytes == 0 ? 0 : live_ + bytes;
}

xercesc::MemoryManager* XmlReader::BoundedMemory::getExceptionMemoryManager()
{
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

XmlReader::BoundedMemory::~BoundedMemory()
{
    while (blocks_)
        Free(blocks_);
}

void XmlReader::BoundedMemory::FreeEarlierParses()
{
    for (Block* block = blocks_; block;) {
        Block* const next = block->next;
        if (block->parse < parse_)
            Free(block);
        block = next;
    }
}

void* XmlReader::BoundedMemory::allocate(XMLSize_t size)
{
    if (limit_ != 0 && live_ + size > limit_)
        throw xercesc::OutOfMemoryException();
    auto* block = static_cast<Block*>(
        xercesc::XMLPlatformUtils::fgMemoryManager->allocate(size + headerBytes));
    *block = Block{nullptr, blocks_, size, parse_};
    if (blocks_)
        blocks_->previous = block;
    blocks_ = block;
    live_ += size;
    return reinterpret_cast<char*>(block) + headerBytes;
}

void XmlReader::BoundedMemory::deallocate(void* p)
{
    if (p)
        Free(reinterpret_cast<Block*>(static_cast<char*>(p) - headerBytes));
}

void XmlReader::BoundedMemory::Free(Block* block)
{
    (block->previous ? block->previous->next : blocks_) = block->next;
    if (block->next)
        block->next->previous = block->previous;
    live_ -= block->size;
    xercesc::XMLPlatformUtils::fgMemoryManager->deallocate(block);
}

XmlReader::DomParser::DomParser(xercesc::MemoryManager& memory) : XercesDOMParser(nullptr, &memory)
{
    setValidationScheme(Val_Never);
    setDoNamespaces(false);
    setDoSchema(false);
    setLoadExternalDTD(true);
    setDisableDefaultEntityResolution(true);
    setCreateEntityReferenceNodes(false);
    setXMLEntityResolver(this);
}

void XmlReader::DomParser::Prepare(std::size_t documentBytes)
{
    const std::uint64_t bytes = documentBytes;
    maxCharacters_ = std::max(expandedCharactersFloor, bytes * expandedCharactersPerByte);
    maxEntities_ = std::max(entityExpansionsFloor, bytes / 4);
    // The parser's own count also covers references in attribute values, which are not
    // reported here: a reference in the text takes at least three bytes.
    security_.setEntityExpansionLimit(maxEntities_ + bytes / 3);
    setSecurityManager(&security_);
    entityTexts_.clear();
    expansions_.clear();
    spent_ = {};
    referenceDepth_ = 0;
    errorSeen_ = false;
    namedFailure_.clear();
}

void XmlReader::DomParser::entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl,
                                      const bool isIgnored)
{
    if (!isPEDecl && !isIgnored) {
        const XMLCh* text = entityDecl.getValue();
        entityTexts_[entityDecl.getName()] = text ? text : u"";
    }
    XercesDOMParser::entityDecl(entityDecl, isPEDecl, isIgnored);
}

// Counted in full at the outermost reference, so that a nested one costs nothing more.
void XmlReader::DomParser::startEntityReference(const xercesc::XMLEntityDecl& entityDecl)
{
    if (referenceDepth_++ == 0) {
        const XMLCh* text = entityDecl.getValue();
        Expansion expansion = ExpansionOf(entityDecl.getName(), 0);
        if (text && IsOneCharacter(text))
            expansion.entities = 0;
        spent_.characters += expansion.characters;
        spent_.entities += expansion.entities;
        if (spent_.characters > maxCharacters_)
            Refuse("The document's entities expand to more than " + std::to_string(maxCharacters_) +
                   " characters");
        if (spent_.entities > maxEntities_)
            Refuse("The document's entities need more than " + std::to_string(maxEntities_) +
                   " expansions");
    }
    XercesDOMParser::startEntityReference(entityDecl);
}

void XmlReader::DomParser::endEntityReference(const xercesc::XMLEntityDecl& entityDecl)
{
    --referenceDepth_;
    XercesDOMParser::endEntityReference(entityDecl);
}

XmlReader::DomParser::Expansion XmlReader::DomParser::ExpansionOf(const std::u16string& name,
                                                                  int depth)
{
    if (const auto known = expansions_.find(name); known != expansions_.end())
        return known->second;
    const auto text = entityTexts_.find(name);
    if (text == entityTexts_.end()) {
        // A predefined entity, or one the parser reports as undeclared.
        const bool predefined =
            name == u"amp" || name == u"lt" || name == u"gt" || name == u"quot" || name == u"apos";
        return {predefined ? 1u : 0u, 0};
    }
    constexpr int maxDepth = 64;
    if (depth > maxDepth)
        Refuse("The document's entities are nested more than " + std::to_string(maxDepth) +
               " deep");
    // A recursive entity is the parser's to report; it counts as empty meanwhile.
    expansions_[name] = {};
    Expansion expansion = ExpansionOfText(text->second, depth + 1);
    expansion.entities += 1;
    expansions_[name] = expansion;
    return expansion;
}

XmlReader::DomParser::Expansion XmlReader::DomParser::ExpansionOfText(const std::u16string& text,
                                                                      int depth)
{
    // Saturates well above any budget, so that sums cannot wrap.
    constexpr std::uint64_t ceiling = std::uint64_t(1) << 60;
    Expansion total;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t end = text[i] == u'&' ? text.find(u';', i) : std::u16string::npos;
        if (end == std::u16string::npos) {
            ++total.characters;
        } else if (text[i + 1] == u'#') {
            ++total.characters;
            i = end;
        } else {
            const Expansion inner = ExpansionOf(text.substr(i + 1, end - i - 1), depth);
            total.characters = std::min(ceiling, total.characters + inner.characters);
            total.entities = std::min(ceiling, total.entities + inner.entities);
            i = end;
        }
    }
    return total;
}

void XmlReader::DomParser::error(const unsigned int errCode, const XMLCh* const msgDomain,
                                 const xercesc::XMLErrorReporter::ErrTypes errType,
                                 const XMLCh* const errorText, const XMLCh* const systemId,
                                 const XMLCh* const publicId, const XMLFileLoc lineNum,
                                 const XMLFileLoc colNum)
{
    if (!errorSeen_ && errType != xercesc::XMLErrorReporter::ErrType_Warning) {
        errorSeen_ = true;
        if (xercesc::XMLString::equals(msgDomain, xercesc::XMLUni::fgXMLErrDomain)) {
            switch (errCode) {
            case xercesc::XMLErrs::InvalidDocumentStructure:
                namedFailure_ = "Root not found error.";
                break;
            case xercesc::XMLErrs::InvalidCharacter:
            case xercesc::XMLErrs::InvalidCharacterInAttrValue:
            case xercesc::XMLErrs::InvalidCharacterInIntSubset:
            case xercesc::XMLErrs::InvalidCharacterRef:
                namedFailure_ = "Invalid character error.";
                break;
            }
        }
    }
    XercesDOMParser::error(errCode, msgDomain, errType, errorText, systemId, publicId, lineNum,
                           colNum);
}

void XmlReader::DomParser::Refuse(const std::string& message) const
{
    const xercesc::Locator* locator = getScanner()->getLocator();
    throw Exception(message + XmlPosition(locator->getLineNumber(), locator->getColumnNumber()));
}

xercesc::InputSource* XmlReader::DomParser::resolveEntity(xercesc::XMLResourceIdentifier* resource)
{
    static const XMLCh unnamed[] = u"unnamed";
    const XMLCh* id = resource->getSystemId() ? resource->getSystemId() : unnamed;
    if (inContent_)
        return new xercesc::MemBufInputSource(nullptr, 0, id, false);
    ++externalSubsets_;
    const std::string& declarations = HtmlEntityDeclarations();
    return new xercesc::MemBufInputSource(reinterpret_cast<const XMLByte*>(declarations.data()),
                                          declarations.size(), id, false);
}

void XmlReader::DomParser::startDocument()
{
    inContent_ = false;
    XercesDOMParser::startDocument();
}

void XmlReader::DomParser::startElement(const xercesc::XMLElementDecl& elemDecl,
                                        const unsigned int urlId, const XMLCh* const elemPrefix,
                                        const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                        const XMLSize_t attrCount, const bool isEmpty,
                                        const bool isRoot)
{
    inContent_ = true;
    XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty,
                                  isRoot);
}

XmlReader::XmlReader()
{
    NewParser();
}

void XmlReader::NewParser()
{
    parser_.reset();
    parser_ = std::make_unique<DomParser>(memory_);
    parser_->setErrorHandler(&errors_);
}

XmlReader::~XmlReader() = default;

xercesc::DOMDocument* XmlReader::ParseFile(const std::string& name)
{
    std::string bytes;
    {
        FileStream file(name, FileStream::Mode::OpenRead);
        bytes.reserve(static_cast<std::size_t>(file.Size()));
        char buffer[64 * 1024];
        while (const std::size_t got = file.Read(buffer, sizeof buffer))
            bytes.append(buffer, got);
    }
    return ParseBytes(bytes, name);
}

xercesc::DOMDocument* XmlReader::ParseBytes(const std::string& bytes, const std::string& systemId,
                                            const std::string& encodingOverride)
{
    XmlEncoding encoding = XmlEncodingOf(bytes);
    if (!encodingOverride.empty() && encoding.markLength == 0)
        encoding.name = encodingOverride;
    if (!encoding.name.empty())
        CheckXmlBytes(bytes.data() + encoding.markLength, bytes.data() + bytes.size(),
                      encoding.name);
    const std::u16string id = ToXmlText(systemId);
    xercesc::MemBufInputSource source(
        reinterpret_cast<const XMLByte*>(bytes.data() + encoding.markLength),
        bytes.size() - encoding.markLength, id.c_str(), false);
    // The bytes outlive the parse: no copy of a document that may be large.
    source.setCopyBufToStream(false);
    const std::u16string forced = ToXmlText(encoding.name);
    if (encoding.markLength > 0 || !encodingOverride.empty())
        source.setEncoding(forced.c_str());

    parser_->Prepare(bytes.size());
    memory_.NextParse();
    errors_.resetErrors();
    const std::uint64_t memoryLimit =
        std::max<std::uint64_t>(parseMemoryFloor, bytes.size() * parseMemoryPerByte);
    memory_.Limit(memoryLimit);
    // The document, once adopted, allocates beyond the parse (a tree walker, say).
    struct Unlimit {
        BoundedMemory& memory;
        ~Unlimit() { memory.Limit(0); }
    } unlimit{memory_};
    std::string failure;
    bool exhausted = false;
    try {
        parser_->parse(source);
    } catch (const Exception& e) {
        failure = e.Message;
    } catch (const xercesc::XMLException& e) {
        failure = ToUtf8(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        failure = ToUtf8(e.getMessage());
    } catch (const xercesc::OutOfMemoryException&) {
        failure =
            "The document needs more than " + std::to_string(memoryLimit) + " bytes of memory";
        exhausted = true;
    }
    if (failure.empty() && errors_.Failed())
        failure = parser_->NamedFailure().empty() ? errors_.Message() : parser_->NamedFailure();
    if (exhausted)
        NewParser();
    else if (!failure.empty())
        parser_->resetDocumentPool();
    if (!failure.empty())
        throw Exception(failure);
    document_.reset(parser_->adoptDocument());
    // Debian's library never frees a little of each external DTD subset it reads; a fresh
    // parser now and then, and what is left of the earlier parses goes with the old one.
    if (parser_->ExternalSubsets() >= 64) {
        NewParser();
        memory_.FreeEarlierParses();
    }
    return document_.get();
}
