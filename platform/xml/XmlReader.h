#pragma once

#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

// Frees a Xerces object that is released rather than deleted (documents, tree walkers).
struct XmlRelease {
    template <class T> void operator()(T* object) const { object->release(); }
};

template <class T> using XmlPtr = std::unique_ptr<T, XmlRelease>;

// Xerces text is UTF-16; the reader's narrow text is UTF-8. Ill-formed input becomes U+FFFD.
std::string ToUtf8(const XMLCh* text);
std::string ToUtf8(const std::u16string& text);
std::u16string ToXmlText(const std::string& utf8);

// Keeps the Xerces library initialised for as long as it lives; nests.
class XmlPlatform {
public:
    XmlPlatform();
    ~XmlPlatform();
    XmlPlatform(const XmlPlatform&) = delete;
    XmlPlatform& operator=(const XmlPlatform&) = delete;
};

// Parses files into DOM documents without ever touching the network or another file: every
// external entity is answered from memory, an external DTD with the HTML 4.01 character
// entities. Owns the document of its last successful parse.
class XmlReader {
public:
    XmlReader();
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Reads the whole file, then builds its document, which replaces (and frees) the previous
    // one. A document that is not well-formed raises the parser's message with line and
    // column; the previous document then stays.
    xercesc::DOMDocument* ParseFile(const std::string& name);

    // As ParseFile, for a document in memory; systemId names it in messages. A non-empty
    // encoding overrides the document's own declaration.
    xercesc::DOMDocument* ParseBytes(const std::string& bytes, const std::string& systemId,
                                     const std::string& encoding = {});

    // Most general entities one document may expand.
    static constexpr unsigned int entityExpansionLimit = 50000;

private:
    class ErrorRecorder : public xercesc::ErrorHandler {
    public:
        void warning(const xercesc::SAXParseException&) override {}
        void error(const xercesc::SAXParseException& e) override { Record(e); }
        void fatalError(const xercesc::SAXParseException& e) override { Record(e); }
        void resetErrors() override { message_.clear(); }

        bool Failed() const { return !message_.empty(); }
        const std::string& Message() const { return message_; }

    private:
        void Record(const xercesc::SAXParseException& e);

        std::string message_;
    };

    // Answers every external entity itself: what the DTD asks for gets the HTML entity
    // declarations, what the content asks for is empty.
    class DomParser : public xercesc::XercesDOMParser, public xercesc::XMLEntityResolver {
    public:
        DomParser();
        xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;
        void startDocument() override;
        void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                          const XMLCh* const elemPrefix,
                          const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                          const XMLSize_t attrCount, const bool isEmpty,
                          const bool isRoot) override;

    private:
        std::string htmlEntityDeclarations_;
        bool inContent_ = false;
    };

    XmlPlatform platform_;
    ErrorRecorder errors_;
    xercesc::SecurityManager security_;
    std::unique_ptr<DomParser> parser_;
    XmlPtr<xercesc::DOMDocument> document_;
};
