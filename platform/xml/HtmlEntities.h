#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The 252 named character entities of HTML 4.01: Latin-1, symbols and specials.
struct HtmlEntity {
    const char* name;
    char32_t codePoint;
};

extern const HtmlEntity htmlEntities[];
extern const std::size_t htmlEntityCount;

// A document type that declares them all, for documents that name an external one.
const std::string& HtmlEntityDeclarations();

// The character an entity of HTML 4.01 (or &apos;) names, if name is one.
std::optional<char32_t> HtmlEntityCodePoint(std::string_view name);
