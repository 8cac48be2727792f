/*
 * Fills the first %s or %d of a message with a value; a lone % is passed over, and a pattern with
 * neither placeholder comes back unchanged.
 */
#include "Exception.h"

std::string FormatMessage(const std::string& pattern, const std::string& value)
{
    for (std::string::size_type at = pattern.find('%'); at != std::string::npos;
         at = pattern.find('%', at + 1)) {
        if (at + 1 < pattern.size() && (pattern[at + 1] == 's' || pattern[at + 1] == 'd'))
            return pattern.substr(0, at) + value + pattern.substr(at + 2);
    }
    return pattern;
}
