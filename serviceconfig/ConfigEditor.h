#pragma once

#include "ConfigError.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Changes values in the text of a TOML file a person may also edit, leaving every other byte
// as it was: comments, blank lines, key order, spellings and keys it does not know. Each change
// is spliced in at the source position the parser reports, and the result is parsed again and
// compared with what the change should give; a change it cannot make that way raises ConfigError
// and leaves the text as it was.
//
// A key is given as its path of table names: {"max_items"}, {"sources", "Biztech"}.
class ConfigEditor {
public:
    using Path = std::vector<std::string>;

    // Raises ConfigError ("name:LINE:COL: what") when text is not TOML.
    ConfigEditor(std::string text, std::string name);
    ~ConfigEditor();
    ConfigEditor(const ConfigEditor&) = delete;
    ConfigEditor& operator=(const ConfigEditor&) = delete;

    const std::string& Text() const { return text_; }

    // Sets the value at path to value, written as TOML ("15", "\"15m\"", "true", "[...]").
    // A missing key is added after the last key of its table; a missing table is added at the
    // end of the file.
    void Set(const Path& path, const std::string& value);

    // Sets the list of strings at path to values. Items that stay keep their spelling and any
    // comment on or above their line; removed items go with those lines; new ones are written
    // in the list's own layout. sameAs, when given, says which written item a value stands for
    // (two items are the same when it maps them to the same text; nullopt maps an item to
    // itself).
    void SetStrings(const Path& path, const std::vector<std::string>& values,
                    const std::function<std::optional<std::string>(const std::string&)>& sameAs =
                        {});

    // Removes the key at path with its line; nothing when it is not there.
    void Remove(const Path& path);

    // The parsed text; its own file's business.
    struct Parsed;

private:
    void Replace(std::string text, const std::function<void(Parsed&)>& expect,
                 const Path& path);
    std::size_t Offset(std::size_t line, std::size_t column) const;

    std::string text_;
    std::string name_;
    std::unique_ptr<Parsed> parsed_;
};

// A TOML basic string: "text", with only what must be escaped escaped.
std::string TomlString(std::string_view text);

// A list of strings the way the service's own files write it: one item a line.
std::string TomlStringList(const std::vector<std::string>& values);
