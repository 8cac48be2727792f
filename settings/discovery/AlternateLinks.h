#pragma once

#include <string>
#include <vector>

// A feed that a web page announces in its head.
struct AlternateLink {
    std::string href; // as the page writes it, entities decoded
    std::string title;
};

// The <link rel="alternate"> elements of an HTML page whose type is RSS, RDF or Atom, in page
// order, each href once. Reads any bytes: markup that is not HTML yields nothing.
std::vector<AlternateLink> AlternateLinks(const std::string& html);
