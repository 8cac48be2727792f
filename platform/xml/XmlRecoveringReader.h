#pragma once

#include "XmlStreamReader.h"

#include <string>

// Reads a document that is not well-formed as a browser shows it, into handler: libxml2's
// recovering parser after a mending pass (a bare '&' becomes text, HTML's named entities
// characters, <br> and its kind close themselves, control characters blanks). Under the same
// rules as ReadXmlStream: nothing read from outside, no entity of the document expanded, the
// same memory budget. The encoding is the byte-order mark's, else encoding when given, else the
// declaration's, as a browser takes its label; UTF-8 when none holds, or windows-1252 for bytes
// that are no UTF-8. Elements left open at the end are closed. Raises Exception when the
// document has no element at all.
void ReadXmlRecovering(const std::string& bytes, XmlContentHandler& handler,
                       const std::string& encoding = {});
