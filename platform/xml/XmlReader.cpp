#include "XmlReader.h"

#include "Exception.h"
#include "HtmlEntities.h"
#include "Stream.h"

#include <type_traits>

#include <unicode/ustring.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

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
    message_ = ToUtf8(e.getMessage()) + " (line " + std::to_string(e.getLineNumber()) +
               ", column " + std::to_string(e.getColumnNumber()) + ")";
}

XmlReader::DomParser::DomParser()
{
    // Declared through a reference to "&#N;" so that even amp and lt are legal.
    for (std::size_t i = 0; i < htmlEntityCount; ++i) {
        htmlEntityDeclarations_ += "<!ENTITY ";
        htmlEntityDeclarations_ += htmlEntities[i].name;
        htmlEntityDeclarations_ +=
            " \"&#38;#" + std::to_string(htmlEntities[i].codePoint) + ";\">\n";
    }
    setValidationScheme(Val_Never);
    setDoNamespaces(false);
    setDoSchema(false);
    setLoadExternalDTD(true);
    setDisableDefaultEntityResolution(true);
    setCreateEntityReferenceNodes(false);
    setXMLEntityResolver(this);
}

xercesc::InputSource* XmlReader::DomParser::resolveEntity(xercesc::XMLResourceIdentifier* resource)
{
    static const XMLCh unnamed[] = u"unnamed";
    const XMLCh* id = resource->getSystemId() ? resource->getSystemId() : unnamed;
    if (inContent_)
        return new xercesc::MemBufInputSource(nullptr, 0, id, false);
    return new xercesc::MemBufInputSource(
        reinterpret_cast<const XMLByte*>(htmlEntityDeclarations_.data()),
        htmlEntityDeclarations_.size(), id, false);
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

XmlReader::XmlReader() : parser_(std::make_unique<DomParser>())
{
    security_.setEntityExpansionLimit(entityExpansionLimit);
    parser_->setSecurityManager(&security_);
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
                                            const std::string& encoding)
{
    const std::u16string id = ToXmlText(systemId);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                      id.c_str(), false);
    const std::u16string encodingText = ToXmlText(encoding);
    if (!encoding.empty())
        source.setEncoding(encodingText.c_str());
    errors_.resetErrors();
    std::string failure;
    try {
        parser_->parse(source);
    } catch (const xercesc::XMLException& e) {
        failure = ToUtf8(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        failure = ToUtf8(e.getMessage());
    } catch (const xercesc::OutOfMemoryException&) {
        failure = "out of memory";
    }
    if (failure.empty() && errors_.Failed())
        failure = errors_.Message();
    if (!failure.empty()) {
        parser_->resetDocumentPool();
        throw Exception(failure);
    }
    document_.reset(parser_->adoptDocument());
    return document_.get();
}
