#pragma once

#include <string>
#include <string_view>

// Receives a document's elements and text in document order, as the parser reads them, in
// UTF-8. attributes holds name, value, name, value... and ends with a null; it is valid only
// during the call. Text may come in several pieces. It may raise to end the reading, which
// then raises the same.
class XmlContentHandler {
public:
    virtual ~XmlContentHandler() = default;
    virtual void StartElement(const char* name, const char** attributes) = 0;
    virtual void EndElement() = 0;
    virtual void Characters(std::string_view text) = 0;
};

#include "Exception.h"

// A document that goes past a limit of the reading (memory, entity expansion): hostile, or
// broken beyond mending.
class XmlLimitExceeded : public Exception {
public:
    using Exception::Exception;
};

// Reads a document into handler without building a tree: several times quicker than
// XmlReader and light on memory, under the same rules. Nothing is read from outside: an
// external DTD gets the HTML entities, any other external entity is empty. The encoding is
// the byte-order mark's, else encoding when given, else the declaration's, else UTF-8, each
// label as browsers read it (BrowserEncoding), and a byte not valid in it fails, naming the
// byte. Entities may expand the document to at most a multiple of its size; the parse, and what
// it hands over, may take at most a multiple of that size in memory. Raises Exception with the
// parser's message, line and column, XmlLimitExceeded past a limit.
void ReadXmlStream(const std::string& bytes, XmlContentHandler& handler,
                   const std::string& encoding = {});
