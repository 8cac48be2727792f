// The scan of a web page for the feeds it announces, on any bytes.
#include "AlternateLinks.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string page(reinterpret_cast<const char*>(data), size);
    for (const AlternateLink& link : AlternateLinks(page))
        if (link.href.empty())
            __builtin_trap();
    return 0;
}
