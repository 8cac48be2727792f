// HTML and titles to plain text: a single line of well-formed UTF-8 without control
// characters, however broken the markup.
#include "HtmlText.h"
#include "Text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string html(reinterpret_cast<const char*>(data), size);
    for (const std::string& text : {HtmlToPlainText(html), TitleToPlainText(html)}) {
        // Collapsing again changes nothing only for clean text: no control characters, no
        // ill-formed UTF-8, no blanks at the ends or twice.
        if (CollapseWhiteSpace(text) != text)
            std::abort();
        if (text.size() > 4 * html.size() + 4)
            std::abort();
    }
    return 0;
}
