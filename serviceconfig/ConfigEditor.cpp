/*
 * Edits the text of a TOML file in place, keeping its comments, layout and untouched settings as
 * written. ConfigEditor holds the text together with its toml++ parse and the byte offset of each
 * line start, which turn the parser's line and column positions into byte offsets. Set, SetStrings
 * and Remove each build a changed copy of the text. Replace then reparses that copy and keeps it
 * only if it equals the old parse with the intended change applied; otherwise it raises
 * ConfigError and leaves the editor as it was. Edits can be chained, each one working on the text
 * and positions the previous one left.
 */
#include "ConfigEditor.h"

#include <algorithm>

#include <toml++/toml.h>

// Replaced together with text_ at every change, so its positions describe the current text.
struct ConfigEditor::Parsed {
    toml::table root;
    // Where each line starts, in bytes.
    std::vector<std::size_t> lines;
};

namespace {

using Path = ConfigEditor::Path;

// Key path for messages, joined with dots and never quoted, so {"filters", "my feed"} reads
// filters.my feed.
std::string Dotted(const Path& path)
{
    std::string text;
    for (const std::string& key : path)
        text += (text.empty() ? "" : ".") + key;
    return text;
}

// A key as TOML writes it: bare when non-empty and made only of ASCII letters, digits, '_' and
// '-', otherwise quoted by TomlString; an empty key becomes two quote marks.
std::string KeyText(const std::string& key)
{
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? key : TomlString(key);
}

// {"filters", "my feed"} gives [filters."my feed"].
std::string HeaderText(const Path& path)
{
    std::string text;
    for (const std::string& key : path)
        text += (text.empty() ? "" : ".") + KeyText(key);
    return "[" + text + "]";
}

// Text that is not TOML raises ConfigError as NAME:LINE:COLUMN: description. For "a = 1\nb = 2\n",
// lines gets 0, 6 and 12.
std::unique_ptr<ConfigEditor::Parsed> Parse(const std::string& text, const std::string& name)
{
    auto parsed = std::make_unique<ConfigEditor::Parsed>();
    try {
        parsed->root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw ConfigError(name + ":" + std::to_string(where.line) + ":" +
                          std::to_string(where.column) + ": " + std::string(e.description()));
    }
    parsed->lines.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            parsed->lines.push_back(i + 1);
    return parsed;
}

// The table holding the last key of path, or null when a table on the way is missing.
toml::table* ParentOf(toml::table& root, const Path& path)
{
    // get_as gives null for a key holding a non-table value as well as for a missing one; a
    // one-key path's parent is root itself. Callers take path.back(), so path must not be empty.
    toml::table* table = &root;
    for (std::size_t i = 0; i + 1 < path.size() && table; ++i)
        table = table->get_as<toml::table>(path[i]);
    return table;
}

// Null when the key itself or any table on the way is missing.
toml::node* NodeAt(toml::table& root, const Path& path)
{
    toml::table* parent = ParentOf(root, path);
    return parent ? parent->get(path.back()) : nullptr;
}

// Puts a copy of value at path, making the tables on the way.
void PutAt(toml::table& root, const Path& path, const toml::node& value)
{
    // A key on the way that holds something other than a table is replaced by an empty table.
    toml::table* table = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!table->get_as<toml::table>(path[i]))
            table->insert_or_assign(path[i], toml::table());
        table = table->get_as<toml::table>(path[i]);
    }
    // visit hands the lambda the node's concrete type, so insert_or_assign stores a node of that
    // type.
    value.visit([&](const auto& node) { table->insert_or_assign(path.back(), node); });
}

// A key-value line's own lines, as opposed to a table with a header of its own.
bool OnKeyLine(const toml::node& node)
{
    // Inline tables are written on their key's line, so they count here; only a table with a
    // header of its own does not.
    const auto* table = node.as_table();
    return !table || table->is_inline();
}

bool IsSpace(char c)
{
    // No newline, so scans built on this stop at a line's end; '\r' is included so that CRLF lines
    // end like LF ones.
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

// Parse is given the members rather than the moved-from parameters; text that does not parse makes
// the constructor raise ConfigError.
ConfigEditor::ConfigEditor(std::string text, std::string name)
    : text_(std::move(text)), name_(std::move(name)), parsed_(Parse(text_, name_))
{
}

// Defaulted here, where Parsed is a complete type.
ConfigEditor::~ConfigEditor() = default;

std::size_t ConfigEditor::Offset(std::size_t line, std::size_t column) const
{
    // Columns count characters, not bytes.
    std::size_t offset = parsed_->lines.at(line - 1);
    // Steps one byte at a time and counts a character only when the next byte is not a UTF-8
    // continuation byte (10xxxxxx), so multi-byte characters are passed over as one column. In "é
    // = 1", where é takes two bytes, column 2 gives offset 2, the space. line is 1-based, and at()
    // throws for a line past the last.
    for (std::size_t seen = 1; seen < column && offset < text_.size(); ++offset)
        if ((static_cast<unsigned char>(text_[offset + 1]) & 0xC0) != 0x80)
            ++seen;
    return offset;
}

namespace {

// The search starts at offset - 1, so a newline at offset belongs to offset's own line: in "a\nb",
// offsets 0 and 1 give 0 and offset 2 gives 2.
std::size_t LineStart(const std::string& text, std::size_t offset)
{
    const auto newline = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
    return newline == std::string::npos ? 0 : newline + 1;
}

// Past the newline that ends the line offset is on (the end of the text without one).
std::size_t NextLine(const std::string& text, std::size_t offset)
{
    // In "a\nb", offset 0 gives 2 and offset 2 gives 3.
    const auto newline = text.find('\n', offset);
    return newline == std::string::npos ? text.size() : newline + 1;
}

// After a value: nothing but spaces, a comma when comma allows, and a comment, up to the line's
// end. Sets hasComma.
bool RestOfLineIsPlain(const std::string& text, std::size_t offset, bool comma, bool* hasComma)
{
    std::size_t i = offset;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    // hasComma is set even when the line turns out not to be plain. With comma allowed, "  , # x"
    // is plain and sets hasComma; "  2" is not plain.
    const bool found = comma && i < text.size() && text[i] == ',';
    if (hasComma)
        *hasComma = found;
    if (found)
        for (++i; i < text.size() && IsSpace(text[i]);)
            ++i;
    return i == text.size() || text[i] == '\n' || text[i] == '#';
}

} // namespace

void ConfigEditor::Replace(std::string text, const std::function<void(Parsed&)>& expect,
                           const Path& path)
{
    // New text that fails to parse gets the same message as new text that parses to the wrong
    // tree.
    const std::string failure =
        name_ + ": " + Dotted(path) + " cannot be changed without rewriting the file";
    std::unique_ptr<Parsed> parsed;
    try {
        parsed = Parse(text, name_);
    } catch (const ConfigError&) {
        throw ConfigError(failure);
    }
    // The expected tree is a copy of the current one with the change applied. Table equality
    // compares keys and values, so layout and comments may differ, but no other setting may.
    // Nothing is committed before this check passes.
    Parsed expected{parsed_->root, {}};
    expect(expected);
    if (!(expected.root == parsed->root))
        throw ConfigError(failure);
    text_ = std::move(text);
    parsed_ = std::move(parsed);
}

void ConfigEditor::Set(const Path& path, const std::string& value)
{
    toml::table holder;
    try {
        // value is TOML text such as 42, "x" or [1, 2]; it is checked by parsing it as the value
        // of a throwaway key v.
        holder = toml::parse("v = " + value);
    } catch (const toml::parse_error&) {
        throw ConfigError(name_ + ": " + Dotted(path) + ": " + value + " is not a TOML value");
    }
    // A value that carries more, such as 1 followed by a newline and w = 2, still parses here;
    // Replace rejects it because the file would then hold an extra key.
    const toml::node& wanted = *holder.get("v");
    const auto expect = [&](Parsed& expected) { PutAt(expected.root, path, wanted); };

    std::string text = text_;
    toml::table* parent = ParentOf(parsed_->root, path);
    // Only the characters from the value's start to its end offset are replaced, so the key, the
    // spacing and any comment after the value stay.
    if (toml::node* existing = parent ? parent->get(path.back()) : nullptr) {
        if (!OnKeyLine(*existing))
            throw ConfigError(name_ + ": " + Dotted(path) + " is a table, not a value");
        const auto& where = existing->source();
        const std::size_t begin = Offset(where.begin.line, where.begin.column);
        const std::size_t end = Offset(where.end.line, where.end.column);
        text.replace(begin, end - begin, value);
        Replace(std::move(text), expect, path);
        return;
    }

    const std::string line = KeyText(path.back()) + " = " + value;
    // Only a path of two or more keys can lack a parent. If the new header clashes with a
    // non-table key on the way, the text no longer parses and Replace raises.
    if (!parent) {
        // A table of its own at the end.
        Path tables(path.begin(), path.end() - 1);
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += (text.empty() ? "" : "\n") + HeaderText(tables) + "\n" + line + "\n";
        Replace(std::move(text), expect, path);
        return;
    }
    // Works back from the end offset to the closing brace, then back over the spaces before it.
    // Adding b = 2 turns x = { a = 1 } into x = { a = 1, b = 2 } and turns x = {} into x = { b = 2
    // }.
    if (parent->is_inline()) {
        const auto& where = parent->source();
        std::size_t close = Offset(where.end.line, where.end.column);
        while (close > 0 && text[close - 1] != '}')
            --close;
        std::size_t last = close - 1;
        while (last > 0 && IsSpace(text[last - 1]))
            --last;
        text.insert(last, parent->empty() ? " " + line + " " : ", " + line);
        Replace(std::move(text), expect, path);
        return;
    }

    // After the table's last key-value line, written as that line writes its key (indented,
    // or with its dotted prefix).
    const toml::key* lastKey = nullptr;
    std::size_t lastEnd = 0;
    // The last line is the one with the greatest end offset, whatever the iteration order.
    for (const auto& [key, node] : *parent) {
        if (!OnKeyLine(node))
            continue;
        const std::size_t end = Offset(node.source().end.line, node.source().end.column);
        if (!lastKey || end > lastEnd) {
            lastKey = &key;
            lastEnd = end;
        }
    }
    if (lastKey) {
        const std::size_t keyBegin =
            Offset(lastKey->source().begin.line, lastKey->source().begin.column);
        // The prefix is whatever precedes the key on its line: its indentation, or for a.b = 1 at
        // the root, the a. that places the new key in table a.
        const std::size_t lineStart = LineStart(text, keyBegin);
        const std::string prefix = text.substr(lineStart, keyBegin - lineStart);
        // Inserted after the line on which the last value ends, so a value spanning several lines
        // is not split; a file without a final newline gets one first.
        std::size_t at = NextLine(text, lastEnd);
        if (at == text.size() && (text.empty() || text.back() != '\n')) {
            text += '\n';
            at = text.size();
        }
        text.insert(at, prefix + line + "\n");
    } else if (parent != &parsed_->root) {
        // Right under the table's header.
        const auto& where = parent->source();
        std::size_t at = NextLine(text, Offset(where.end.line, where.end.column));
        if (at == text.size() && text.back() != '\n') {
            text += '\n';
            at = text.size();
        }
        text.insert(at, line + "\n");
    } else {
        // Before the first table and the comments just above it; a file of tables only starts
        // with its keys.
        std::size_t at = text.size();
        // at starts at the line of the earliest header table, then moves up past each line whose
        // first non-space character is #. A blank line or any other line stops it, so comments
        // directly above the first table stay with that table.
        for (const auto& [key, node] : *parent)
            if (!OnKeyLine(node))
                at = std::min(at, LineStart(text, Offset(node.source().begin.line,
                                                         node.source().begin.column)));
        while (at > 0) {
            const std::size_t previous = LineStart(text, at - 1);
            std::size_t first = previous;
            while (first < at && IsSpace(text[first]))
                ++first;
            if (text[first] != '#')
                break;
            at = previous;
        }
        // A file of comments only has at moved above its trailing comments, so "# hi\n" becomes k
        // = v, a blank line, then # hi.
        if (at == text.size()) {
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            text += line + "\n";
        } else {
            text.insert(at, line + "\n\n");
        }
    }
    Replace(std::move(text), expect, path);
}

// sameAs maps a string to the key that items are compared by (nullopt: the string itself). A
// written item whose spelling differs from the new value but gives the same key is therefore kept
// as written.
void ConfigEditor::SetStrings(
    const Path& path, const std::vector<std::string>& values,
    const std::function<std::optional<std::string>(const std::string&)>& sameAs)
{
    toml::node* node = NodeAt(parsed_->root, path);
    const toml::array* list = node ? node->as_array() : nullptr;
    // Anything other than a non-empty list holding only strings is rewritten whole through Set,
    // except that an empty list asked to stay empty is left alone.
    if (!list || list->empty() || !list->is_homogeneous(toml::node_type::string)) {
        if (node && node->as_array() && node->as_array()->empty() && values.empty())
            return;
        // An inline table holds one line.
        const toml::table* parent = ParentOf(parsed_->root, path);
        // Inside an inline table the list must stay on one line; elsewhere TomlStringList's
        // one-item-per-line layout is used.
        if (parent && parent->is_inline()) {
            std::string line;
            for (const std::string& value : values)
                line += (line.empty() ? "" : ", ") + TomlString(value);
            Set(path, "[" + line + "]");
        } else {
            Set(path, TomlStringList(values));
        }
        return;
    }

    const auto key = [&](const std::string& text) {
        return sameAs ? sameAs(text).value_or(text) : text;
    };
    const std::size_t count = list->size();
    std::vector<std::string> written(count), writtenKeys(count), keys(values.size());
    std::vector<std::size_t> begins(count), ends(count);
    for (std::size_t i = 0; i < count; ++i) {
        const toml::node& item = *list->get(i);
        written[i] = item.as_string()->get();
        writtenKeys[i] = key(written[i]);
        begins[i] = Offset(item.source().begin.line, item.source().begin.column);
        ends[i] = Offset(item.source().end.line, item.source().end.column);
    }
    std::transform(values.begin(), values.end(), keys.begin(), key);

    // The longest run of items that stay, in order; the rest are removed or added.
    std::vector<std::vector<std::size_t>> common(count + 1,
                                                 std::vector<std::size_t>(values.size() + 1));
    // common[i][j] is the length of the longest common subsequence of writtenKeys from i and keys
    // from j, filled in from the end.
    for (std::size_t i = count; i-- > 0;)
        for (std::size_t j = values.size(); j-- > 0;)
            common[i][j] = writtenKeys[i] == keys[j]
                               ? common[i + 1][j + 1] + 1
                               : std::max(common[i + 1][j], common[i][j + 1]);
    // Every item is kept, in order, and nothing is added, so the list stays exactly as written.
    if (common[0][0] == count && count == values.size())
        return;
    struct Step {
        bool keep;
        std::size_t index; // into written when kept, else into values
    };
    std::vector<Step> steps;
    // On a tie, a new value is added before a written item is removed. Written [A, B, C] and
    // values [A, C, D] give: keep A, remove B, keep C, add D.
    for (std::size_t i = 0, j = 0; i < count || j < values.size();) {
        if (i < count && j < values.size() && writtenKeys[i] == keys[j]) {
            steps.push_back({true, i++});
            ++j;
        } else if (j < values.size() && (i == count || common[i][j + 1] >= common[i + 1][j])) {
            steps.push_back({false, j++});
        } else {
            ++i; // removed
        }
    }

    const auto& where = node->source();
    const std::size_t open = Offset(where.begin.line, where.begin.column);
    const std::size_t close = Offset(where.end.line, where.end.column);

    // One item a line: each item owns its line and the comment lines above it.
    bool ownLines = true;
    bool trailingComma = false;
    // Each item must start a line after the one holding [, have only spaces before it, be followed
    // by nothing but an optional comma and a comment, and end its line before the list's end. When
    // every item passes, trailingComma is left holding whether the last item has a comma.
    for (std::size_t i = 0; i < count && ownLines; ++i) {
        const std::size_t start = LineStart(text_, begins[i]);
        ownLines = start > open &&
                   std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(start),
                               text_.begin() + static_cast<std::ptrdiff_t>(begins[i]), IsSpace) &&
                   RestOfLineIsPlain(text_, ends[i], true, &trailingComma) &&
                   NextLine(text_, ends[i]) <= close;
    }

    std::string inner;
    if (ownLines) {
        const std::size_t first = NextLine(text_, open);
        const std::size_t itemStart = LineStart(text_, begins[0]);
        const std::string indent = text_.substr(itemStart, begins[0] - itemStart);
        // An item's chunk runs from just past the previous item's line (for the first item, the
        // line after [) to past its own line. Comment and blank lines above an item are therefore
        // kept or dropped with it.
        std::vector<std::size_t> chunkStart(count);
        for (std::size_t i = 0; i < count; ++i)
            chunkStart[i] = i == 0 ? first : NextLine(text_, ends[i - 1]);
        for (std::size_t s = 0; s < steps.size(); ++s) {
            const bool last = s + 1 == steps.size();
            if (steps[s].keep) {
                const std::size_t i = steps[s].index;
                std::string chunk =
                    text_.substr(chunkStart[i], NextLine(text_, ends[i]) - chunkStart[i]);
                bool comma = false;
                RestOfLineIsPlain(text_, ends[i], true, &comma);
                // A kept item without a comma that is no longer last gets one right after its
                // value, ahead of any comment.
                if (!comma && !last)
                    chunk.insert(ends[i] - chunkStart[i], ",");
                inner += chunk;
            } else {
                // New items take the first item's indentation, and a comma unless they come last
                // in a list whose last item had none.
                inner += indent + TomlString(values[steps[s].index]) +
                         (trailingComma || !last ? "," : "") + "\n";
            }
        }
        // The line holding [ is kept, and so is everything from past the last item's line to the
        // list's end, including the closing bracket and any comments after the last item.
        inner = text_.substr(open, first - open) + inner +
                text_.substr(NextLine(text_, ends[count - 1]),
                             close - NextLine(text_, ends[count - 1]));
    } else {
        // On one line, kept items keep their spelling and added ones are quoted by TomlString.
        for (const Step& step : steps)
            inner += (inner.empty() ? "" : ", ") +
                     (step.keep ? text_.substr(begins[step.index], ends[step.index] -
                                                                       begins[step.index])
                                : TomlString(values[step.index]));
        inner = "[" + inner + "]";
    }

    // Kept items are expected with their written value, not with the new value that matched their
    // key.
    toml::array expectedList;
    for (const Step& step : steps)
        expectedList.push_back(step.keep ? written[step.index] : values[step.index]);
    std::string text = text_;
    text.replace(open, close - open, inner);
    Replace(
        std::move(text),
        [&](Parsed& expected) { PutAt(expected.root, path, expectedList); }, path);
}

// Nothing is done when the key, or a table on the way, is missing.
void ConfigEditor::Remove(const Path& path)
{
    toml::table* parent = ParentOf(parsed_->root, path);
    const auto found = parent ? parent->find(path.back()) : toml::table::iterator();
    if (!parent || found == parent->end())
        return;
    const toml::node& node = found->second;
    const std::size_t keyBegin =
        Offset(found->first.source().begin.line, found->first.source().begin.column);
    const std::size_t end = Offset(node.source().end.line, node.source().end.column);
    const std::size_t start = LineStart(text_, keyBegin);
    // Only a whole key-value line can go: not a key inside an inline table, not a table with its
    // own header, and not a value followed on its line by anything other than spaces and a
    // comment.
    if (parent->is_inline() || !OnKeyLine(node) || !RestOfLineIsPlain(text_, end, false, nullptr))
        throw ConfigError(name_ + ": " + Dotted(path) +
                          " cannot be removed without rewriting the file");
    std::string text = text_;
    // Erases from the start of the key's line through the newline after the value's end, so a
    // dotted prefix, a value spanning several lines and a trailing comment all go with it.
    text.erase(start, NextLine(text, end) - start);
    Replace(
        std::move(text),
        [&](Parsed& expected) {
            // ParentOf is not null here, because the expected tree is a copy of the one in which
            // parent was found.
            ParentOf(expected.root, path)->erase(path.back());
        },
        path);
}

std::string TomlString(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// {"a", "b"} gives [ on the first line, then "a", and "b", each on its own line indented by four
// spaces, then ] on its own line; an empty list gives [].
std::string TomlStringList(const std::vector<std::string>& values)
{
    if (values.empty())
        return "[]";
    std::string text = "[";
    for (const std::string& value : values)
        text += "\n    " + TomlString(value) + ",";
    return text + "\n]";
}
