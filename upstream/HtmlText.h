#pragma once

#include <string>
#include <string_view>

// Text of an HTML fragment as a reader sees it: tags removed (scripts and styles with their
// content), entities decoded, white space collapsed.
std::string HtmlToPlainText(const std::string& html);

// A title as a reader sees it: as HtmlToPlainText, except that only whole tags of HTML
// elements are tags; any other '<' is text ("Vector<int>", "if a <b").
std::string TitleToPlainText(const std::string& title);

// Whether an element of that name (in lower case) breaks the line in a browser, so that the
// words on either side stay apart.
bool BreaksText(std::string_view name);
