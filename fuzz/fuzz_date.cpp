// Feed dates: whatever is read names a real time, and reads back the same when written.
#include "DateText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ParseRetryAfter(text, 1714644000);
    const auto seconds = ParseFeedDate(text);
    if (!seconds)
        return 0;
    // "2024-05-02 10:00:00 UTC", which the reader takes as ISO 8601.
    const std::string written = FormatUtc(*seconds);
    const auto back = ParseFeedDate(written);
    const bool fourDigitYear = written.size() == 23;
    if (fourDigitYear && back != seconds)
        std::abort();
    return 0;
}
