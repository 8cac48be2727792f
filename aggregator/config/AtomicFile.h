#pragma once

#include <filesystem>
#include <string_view>

// Replaces file with content through a temporary name, flushed and renamed; raises
// std::system_error ("FILE: cannot be written: why") and leaves no temporary file.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content);
