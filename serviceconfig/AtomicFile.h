#pragma once

#include <filesystem>
#include <string_view>

// Replaces file with content so that a reader sees the old file or the whole new one, also
// after a crash or a full disk: written to a temporary name beside it, flushed to the disk,
// then renamed. Creates the folder when needed. A file replaced keeps its permissions; a new one
// is readable by its owner only, or, Usual, gets the permissions the person's umask gives.
// A symbolic link stays: the file it leads to is replaced.
// Raises std::system_error ("FILE: cannot be written: why"); no temporary file is left.
enum class NewFileMode { OwnerOnly, Usual };
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         NewFileMode mode = NewFileMode::OwnerOnly);
