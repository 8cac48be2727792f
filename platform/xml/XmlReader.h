#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemoryManager.hpp>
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
//
// The encoding is the byte-order mark's when there is one, else the declaration's, else
// UTF-8; a byte that is not valid in it fails the parse, naming the byte. Entities may expand
// the text to at most a multiple of the document's size, counted before they are expanded,
// and a parse may use at most a multiple of that size in memory.
class XmlReader {
public:
    XmlReader();
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Reads the whole file, then builds its document, which replaces (and frees) the previous
    // one. A document that is not well-formed raises the parser's message with line and
    // column, but a document without a root element (an empty one included) raises "Root not
    // found error." and a character that XML does not allow "Invalid character error.". The
    // previous document then stays.
    xercesc::DOMDocument* ParseFile(const std::string& name);

    // As ParseFile, for a document in memory; systemId names it in messages. A non-empty
    // encoding stands in for the document's declaration; a byte-order mark still decides.
    xercesc::DOMDocument* ParseBytes(const std::string& bytes, const std::string& systemId,
                                     const std::string& encoding = {});

    // What entity references in the text may add up to: characters, at least the floor or
    // the document's bytes times the factor; and expansions of entities that stand for more
    // than one character, nested ones included.
    static constexpr std::uint64_t expandedCharactersFloor = 1000000;
    static constexpr std::uint64_t expandedCharactersPerByte = 8;
    static constexpr std::uint64_t entityExpansionsFloor = 256;
    // Memory one parse may take: at least the floor or the document's bytes times the factor.
    static constexpr std::uint64_t parseMemoryFloor = 64 * 1024 * 1024;
    static constexpr std::uint64_t parseMemoryPerByte = 32;

private:
    // Xerces' memory for the parser and its documents, taken from the library's own manager.
    // While a limit is set, an allocation beyond it raises the library's out-of-memory
    // exception, which every part of the library is built to unwind. It knows every block it
    // gave and in which parse, so that what the library leaks can be taken back.
    class BoundedMemory : public xercesc::MemoryManager {
    public:
        BoundedMemory() = default;
        ~BoundedMemory() override;
        BoundedMemory(const BoundedMemory&) = delete;
        BoundedMemory& operator=(const BoundedMemory&) = delete;

        // Allows that many more bytes than are live now; 0 lifts the limit.
        void Limit(std::uint64_t bytes);
        // Blocks given from now on belong to the next parse.
        void NextParse() { ++parse_; }
        // Frees every block given before the current parse: call it only when nothing made
        // before then is alive.
        void FreeEarlierParses();
        xercesc::MemoryManager* getExceptionMemoryManager() override;
        void* allocate(XMLSize_t size) override;
        void deallocate(void* p) override;

    private:
        struct Block {
            Block* previous;
            Block* next;
            XMLSize_t size;
            std::uint64_t parse;
        };
        // Each block starts with its header, padded to keep the rest aligned.
        static constexpr std::size_t headerBytes = (sizeof(Block) + alignof(std::max_align_t) - 1) /
                                                   alignof(std::max_align_t) *
                                                   alignof(std::max_align_t);
        void Free(Block* block);

        Block* blocks_ = nullptr;
        std::uint64_t parse_ = 0;
        std::uint64_t live_ = 0;
        std::uint64_t limit_ = 0;
    };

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
    // declarations, what the content asks for is empty. Refuses an entity reference in the
    // text whose expansion would exceed the budget, before expanding it.
    class DomParser : public xercesc::XercesDOMParser, public xercesc::XMLEntityResolver {
    public:
        explicit DomParser(xercesc::MemoryManager& memory);
        // Sets the budget for the next parse of a document of that many bytes.
        void Prepare(std::size_t documentBytes);
        // External DTD subsets read so far: the library leaks a little for each.
        std::size_t ExternalSubsets() const { return externalSubsets_; }

        xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;
        void startDocument() override;
        void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                          const XMLCh* const elemPrefix,
                          const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                          const XMLSize_t attrCount, const bool isEmpty,
                          const bool isRoot) override;
        void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl,
                        const bool isIgnored) override;
        void startEntityReference(const xercesc::XMLEntityDecl& entityDecl) override;
        void endEntityReference(const xercesc::XMLEntityDecl& entityDecl) override;
        void error(const unsigned int errCode, const XMLCh* const msgDomain,
                   const xercesc::XMLErrorReporter::ErrTypes errType, const XMLCh* const errorText,
                   const XMLCh* const systemId, const XMLCh* const publicId,
                   const XMLFileLoc lineNum, const XMLFileLoc colNum) override;
        // The message of the parse's first error when it is one that feed readers have long
        // named in words of their own; else empty.
        const std::string& NamedFailure() const { return namedFailure_; }

    private:
        struct Expansion {
            std::uint64_t characters = 0;
            std::uint64_t entities = 0; // expansions, this one included
        };
        Expansion ExpansionOf(const std::u16string& name, int depth);
        Expansion ExpansionOfText(const std::u16string& text, int depth);
        [[noreturn]] void Refuse(const std::string& message) const;

        bool inContent_ = false;
        xercesc::SecurityManager security_;
        // Replacement texts of the general entities declared so far, and their expansions.
        std::unordered_map<std::u16string, std::u16string> entityTexts_;
        std::unordered_map<std::u16string, Expansion> expansions_;
        std::uint64_t maxCharacters_ = 0;
        std::uint64_t maxEntities_ = 0;
        Expansion spent_;
        int referenceDepth_ = 0;
        std::size_t externalSubsets_ = 0;
        bool errorSeen_ = false;
        std::string namedFailure_;
    };

    // A parser that ran out of memory cannot parse again; this gives a fresh one.
    void NewParser();

    XmlPlatform platform_;
    BoundedMemory memory_;
    ErrorRecorder errors_;
    std::unique_ptr<DomParser> parser_;
    XmlPtr<xercesc::DOMDocument> document_;
};
