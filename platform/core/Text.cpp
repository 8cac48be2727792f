#include "Text.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

bool SameTextIgnoringCase(const std::string& a, const std::string& b)
{
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b),
                                                       U_FOLD_CASE_DEFAULT) == 0;
}
