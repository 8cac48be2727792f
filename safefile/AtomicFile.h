#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Replaces file with content so that a reader sees the old file or the whole new one, also
// after a crash or a full disk: written to a temporary name beside it, flushed to the disk,
// then renamed. Creates the folder when needed (0700, unless Usual). A file replaced keeps its
// permissions; a new one is readable by its owner only, or, Usual, gets the permissions the
// person's umask gives. A symbolic link stays: the file it leads to is replaced.
// Raises std::system_error ("FILE: cannot be written: why"); no temporary file is left.
enum class NewFileMode { OwnerOnly, Usual };
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         NewFileMode mode = NewFileMode::OwnerOnly);

// As WriteFileAtomically, for a file that holds a secret: readable by its owner alone, also when
// it replaces a file that others could read, and at no moment readable by them while written.
void WritePrivateFileAtomically(const std::filesystem::path& file, std::string_view content);

// As WriteFileAtomically, for a program's own file (its cache): readable by its owner alone,
// never written through a symbolic link, nor into a folder that another account owns or can
// write (OwnFileProblem says why).
void WriteOwnFileAtomically(const std::filesystem::path& file, std::string_view content);

// Why file cannot be taken for one that this account's programs alone wrote: its folder is
// another account's or open to other accounts' writes, or the file is a symbolic link, not a
// regular file, or another account's. Empty when it can, also when it does not exist.
std::string OwnFileProblem(const std::filesystem::path& file);
