/*
 * Parses RTF byte by byte. Run dispatches on braces, backslashes and text bytes. Each group pushes
 * a copy of State and restores it when the group closes. The current destination decides whether
 * bytes become text, feed the font or colour table, or are dropped. Text bytes collect in
 * pendingBytes_ and are decoded in the current font's code page. FlushText then inserts them in
 * one run with the format in force. FlushText runs before every change of format, font or
 * destination, so each run keeps the format it was written under. Every error goes through Fail.
 */
#include "RtfReader.h"

#include "Exception.h"

#include <QTextDocument>
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace {

// Bounds group nesting, which also bounds the size of enclosing_.
constexpr int kMaxDepth = 1000;
constexpr qsizetype kMaxControlWordLength = 32;
// Largest accepted \fs value, 1638 points once halved.
constexpr int kMaxHalfPoints = 3276;

enum class Keyword {
    AnsiCodePage,
    DefaultFont,
    Font,
    FontCharset,
    FontCodePage,
    FontTable,
    ColorTable,
    Red,
    Green,
    Blue,
    Skip,
    Bold,
    Italic,
    Underline,
    UnderlineNone,
    Strike,
    FontSize,
    Foreground,
    Background,
    Plain,
    Paragraph,
    ParagraphDefault,
    AlignLeft,
    AlignRight,
    AlignCenter,
    AlignJustify,
    Character,
    UnicodeSkip,
    Unicode,
    Binary,
};

// character is used only by Keyword::Character entries and holds the code unit that the word
// inserts.
struct Entry {
    Keyword keyword;
    char16_t character = 0;
};

// Built once on first use. The string_view keys point at string literals, so they stay valid.
// Words missing from the map are ignored by ControlWord.
const std::unordered_map<std::string_view, Entry>& Keywords()
{
    static const std::unordered_map<std::string_view, Entry> keywords = {
        {"ansicpg", {Keyword::AnsiCodePage}},
        {"deff", {Keyword::DefaultFont}},
        {"f", {Keyword::Font}},
        {"fcharset", {Keyword::FontCharset}},
        {"cpg", {Keyword::FontCodePage}},
        {"fonttbl", {Keyword::FontTable}},
        {"colortbl", {Keyword::ColorTable}},
        {"red", {Keyword::Red}},
        {"green", {Keyword::Green}},
        {"blue", {Keyword::Blue}},
        {"stylesheet", {Keyword::Skip}},
        {"info", {Keyword::Skip}},
        {"pict", {Keyword::Skip}},
        {"object", {Keyword::Skip}},
        {"header", {Keyword::Skip}},
        {"headerl", {Keyword::Skip}},
        {"headerr", {Keyword::Skip}},
        {"headerf", {Keyword::Skip}},
        {"footer", {Keyword::Skip}},
        {"footerl", {Keyword::Skip}},
        {"footerr", {Keyword::Skip}},
        {"footerf", {Keyword::Skip}},
        {"footnote", {Keyword::Skip}},
        {"fldinst", {Keyword::Skip}},
        {"listtable", {Keyword::Skip}},
        {"listoverridetable", {Keyword::Skip}},
        {"revtbl", {Keyword::Skip}},
        {"rsidtbl", {Keyword::Skip}},
        {"filetbl", {Keyword::Skip}},
        {"shp", {Keyword::Skip}},
        {"nonshppict", {Keyword::Skip}},
        {"xe", {Keyword::Skip}},
        {"tc", {Keyword::Skip}},
        {"b", {Keyword::Bold}},
        {"i", {Keyword::Italic}},
        {"ul", {Keyword::Underline}},
        {"uld", {Keyword::Underline}},
        {"uldb", {Keyword::Underline}},
        {"ulw", {Keyword::Underline}},
        {"ulth", {Keyword::Underline}},
        {"uldash", {Keyword::Underline}},
        {"ulwave", {Keyword::Underline}},
        {"ulnone", {Keyword::UnderlineNone}},
        {"strike", {Keyword::Strike}},
        {"striked", {Keyword::Strike}},
        {"fs", {Keyword::FontSize}},
        {"cf", {Keyword::Foreground}},
        {"highlight", {Keyword::Background}},
        {"cb", {Keyword::Background}},
        {"chcbpat", {Keyword::Background}},
        {"plain", {Keyword::Plain}},
        {"par", {Keyword::Paragraph}},
        {"sect", {Keyword::Paragraph}},
        {"row", {Keyword::Paragraph}},
        {"pard", {Keyword::ParagraphDefault}},
        {"ql", {Keyword::AlignLeft}},
        {"qr", {Keyword::AlignRight}},
        {"qc", {Keyword::AlignCenter}},
        {"qj", {Keyword::AlignJustify}},
        {"line", {Keyword::Character, QChar::LineSeparator}},
        {"tab", {Keyword::Character, u'\t'}},
        {"cell", {Keyword::Character, u'\t'}},
        {"emdash", {Keyword::Character, u'\u2014'}},
        {"endash", {Keyword::Character, u'\u2013'}},
        {"bullet", {Keyword::Character, u'\u2022'}},
        {"lquote", {Keyword::Character, u'\u2018'}},
        {"rquote", {Keyword::Character, u'\u2019'}},
        {"ldblquote", {Keyword::Character, u'\u201C'}},
        {"rdblquote", {Keyword::Character, u'\u201D'}},
        {"emspace", {Keyword::Character, u'\u2003'}},
        {"enspace", {Keyword::Character, u'\u2002'}},
        {"uc", {Keyword::UnicodeSkip}},
        {"u", {Keyword::Unicode}},
        {"bin", {Keyword::Binary}},
    };
    return keywords;
}

// The Windows code page of a font's \fcharset; 0 leaves the document's.
int CodePageOfCharset(int charset)
{
    static const std::map<int, int> codePages = {
        {2, 1252},   {128, 932},  {129, 949},  {130, 1361}, {134, 936},  {136, 950},
        {161, 1253}, {162, 1254}, {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257},
        {204, 1251}, {222, 874},  {238, 1250}, {255, 437},
    };
    const auto found = codePages.find(charset);
    return found == codePages.end() ? 0 : found->second;
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for anything other than a hex digit, and ControlSymbol fails on that.
int HexValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Lays the document out once, when the read ends, rather than after every run of text.
class EditBlock {
public:
    // The edit block ends in the destructor, so it closes even when Fail throws out of Run.
    explicit EditBlock(QTextCursor& cursor) : cursor_(cursor) { cursor_.beginEditBlock(); }
    ~EditBlock() { cursor_.endEditBlock(); }

private:
    QTextCursor& cursor_;
};

[[noreturn]] void Fail()
{
    throw Exception("ストリームからの読み込みに失敗しました");
}

} // namespace

void RtfReader::Read(const QByteArray& rtf, QTextDocument& document)
{
    RtfReader reader(rtf, document);
    // Declared after reader, so the block is destroyed first while reader's cursor still exists.
    const EditBlock block(reader.cursor_);
    reader.Run();
}

RtfReader::RtfReader(const QByteArray& rtf, QTextDocument& document) : rtf_(rtf)
{
    // Clearing happens here, so a failed read leaves only what was parsed before the failure.
    document.clear();
    cursor_ = QTextCursor(&document);
}

void RtfReader::Run()
{
    // at_ starts at 0, so the first byte read is this '{', which opens the outermost group.
    if (!rtf_.startsWith("{\\rtf"))
        Fail();
    while (at_ < rtf_.size()) {
        const char c = rtf_[at_++];
        switch (c) {
        case '{':
            OpenGroup();
            break;
        case '}':
            CloseGroup();
            // Closing the outermost group ends the document. enclosing_ is never empty on entry to
            // CloseGroup, because the opening '{' pushed the outermost State.
            if (enclosing_.empty()) {
                // Writers pad the end with line breaks or NULs; anything more is not ours.
                const bool padding = std::all_of(rtf_.begin() + at_, rtf_.end(), [](char b) {
                    return b == '\0' || b == '\r' || b == '\n' || b == ' ' || b == '\t';
                });
                if (!padding)
                    Fail();
                return;
            }
            break;
        case '\\':
            ReadControl();
            break;
        case '\r':
        case '\n':
            break;
        default:
            // The test is on the unsigned value, so bytes 0x80 and above pass as text. Other
            // control bytes, and bare CR and LF above, are dropped.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                AddByte(c);
        }
    }
    // Running out of input before the outermost group closes means the RTF was cut short.
    Fail();
}

void RtfReader::OpenGroup()
{
    // Pending text is flushed under the outer group's format before the new group can change it.
    FlushText();
    if (enclosing_.size() >= static_cast<std::size_t>(kMaxDepth))
        Fail();
    skip_ = 0;
    enclosing_.push_back(state_);
}

void RtfReader::CloseGroup()
{
    FlushText();
    skip_ = 0;
    // A font entry that ends without ';', as in "{\f0 Arial}", is committed when its group closes.
    if (state_.destination == Destination::FontTable && !fontName_.isEmpty())
        CommitFont();
    // Only when the outermost group closes: the last paragraph has no \par after it, so its format
    // is applied here.
    if (enclosing_.size() == 1)
        cursor_.setBlockFormat(state_.block);
    state_ = enclosing_.back();
    enclosing_.pop_back();
}

void RtfReader::ReadControl()
{
    // A backslash as the final byte means the input was cut short.
    if (at_ >= rtf_.size())
        Fail();
    if (!IsLetter(rtf_[at_])) {
        ControlSymbol(rtf_[at_++]);
        return;
    }
    const qsizetype start = at_;
    while (at_ < rtf_.size() && IsLetter(rtf_[at_]))
        ++at_;
    // Letters are consumed before the length is checked, so one overlong word fails the whole
    // read.
    if (at_ - start > kMaxControlWordLength)
        Fail();
    const QByteArrayView word(rtf_.constData() + start, at_ - start);

    bool negative = false;
    // '-' counts only when a digit follows. Otherwise it stays in the input and is read as text.
    if (at_ + 1 < rtf_.size() && rtf_[at_] == '-' && IsDigit(rtf_[at_ + 1])) {
        negative = true;
        ++at_;
    }
    bool hasParameter = false;
    long long value = 0;
    constexpr long long limit = std::numeric_limits<int>::max();
    while (at_ < rtf_.size() && IsDigit(rtf_[at_])) {
        hasParameter = true;
        // The value saturates at INT_MAX, e.g. \fs99999999999 reads as 2147483647. The negation
        // below then still fits in an int.
        value = std::min(value * 10 + (rtf_[at_] - '0'), limit);
        ++at_;
    }
    // Only one space is taken as the delimiter. Any other delimiter stays and is read as text.
    if (at_ < rtf_.size() && rtf_[at_] == ' ')
        ++at_;
    ControlWord(word, hasParameter, static_cast<int>(negative ? -value : value));
}

void RtfReader::ControlSymbol(char symbol)
{
    if (symbol == '\'') {
        if (at_ + 2 > rtf_.size())
            Fail();
        const int high = HexValue(rtf_[at_]);
        const int low = HexValue(rtf_[at_ + 1]);
        if (high < 0 || low < 0)
            Fail();
        at_ += 2;
        AddByte(static_cast<char>(high * 16 + low));
        return;
    }
    // Escaped braces and backslashes become literal bytes and never open or close groups.
    if (symbol == '\\' || symbol == '{' || symbol == '}') {
        AddByte(symbol);
        return;
    }
    if (skip_ > 0) {
        --skip_;
        return;
    }
    switch (symbol) {
    case '~':
        AddCharacters(QString(QChar(0x00A0)));
        break;
    case '_':
        AddCharacters(QString(QChar(0x2011)));
        break;
    // \* marks the group as an optional destination, and the whole group is then dropped.
    case '*':
        FlushText();
        state_.destination = Destination::Skipped;
        break;
    // A backslash before a line break is a paragraph break.
    case '\r':
    case '\n':
        EndParagraph();
        break;
    default:
        break;
    }
}

void RtfReader::ControlWord(QByteArrayView word, bool hasParameter, int parameter)
{
    const auto found = Keywords().find(std::string_view(word.data(), word.size()));
    // \bin is handled before the skip count and the destination, because its raw bytes must be
    // stepped over in every case. A brace among them would otherwise unbalance the groups.
    if (found != Keywords().end() && found->second.keyword == Keyword::Binary) {
        // Raw bytes follow, whatever the destination; they may hold braces.
        FlushText();
        // The count is clamped to the bytes left, e.g. \bin5 with 3 bytes left jumps to the end.
        // Run then fails as cut short.
        at_ += std::clamp<qsizetype>(parameter, 0, rtf_.size() - at_);
        return;
    }
    if (skip_ > 0) {
        --skip_;
        return;
    }
    if (found == Keywords().end() || state_.destination == Destination::Skipped)
        return;
    const Entry entry = found->second;
    // A word with no parameter or a nonzero one switches on: "\b" and "\b1" set bold, "\b0" clears
    // it.
    const bool on = !hasParameter || parameter != 0;

    switch (entry.keyword) {
    case Keyword::Unicode: {
        // Code units above 32767 are written negative.
        const int code = parameter < 0 ? parameter + 0x10000 : parameter;
        if (code < 0 || code > 0xFFFF)
            AddCharacters(QString(QChar(QChar::ReplacementCharacter)));
        else if (code > 0)
            AddCharacters(QString(QChar(char16_t(code))));
        skip_ = state_.unicodeSkip;
        return;
    }
    // Characters join pendingText_ without a flush, so they share the current run.
    case Keyword::Character:
        AddCharacters(QString(QChar(entry.character)));
        return;
    case Keyword::UnicodeSkip:
        state_.unicodeSkip = std::max(parameter, 0);
        return;
    default:
        break;
    }

    // Every word below changes the destination or the format, so pending text is inserted under
    // the old state first.
    FlushText();
    switch (entry.keyword) {
    case Keyword::FontTable:
        state_.destination = Destination::FontTable;
        return;
    case Keyword::ColorTable:
        state_.destination = Destination::ColorTable;
        // A later colour table replaces an earlier one instead of adding to it.
        colors_.clear();
        return;
    case Keyword::Skip:
        state_.destination = Destination::Skipped;
        return;
    default:
        break;
    }
    // From here on, destination can only be FontTable or ColorTable, since Skipped returned before
    // the lookup result was used.
    if (state_.destination != Destination::Text) {
        TableWord(word, parameter);
        return;
    }

    QTextCharFormat& format = state_.format;
    switch (entry.keyword) {
    case Keyword::AnsiCodePage:
        // This code page applies to every font that has no code page of its own.
        codePage_ = parameter;
        break;
    case Keyword::DefaultFont:
        defaultFont_ = parameter;
        state_.font = parameter;
        break;
    case Keyword::Font:
        state_.font = parameter;
        break;
    case Keyword::Bold:
        format.setFontWeight(on ? QFont::Bold : QFont::Normal);
        break;
    case Keyword::Italic:
        format.setFontItalic(on);
        break;
    case Keyword::Underline:
        format.setFontUnderline(on);
        break;
    case Keyword::UnderlineNone:
        format.setFontUnderline(false);
        break;
    case Keyword::Strike:
        format.setFontStrikeOut(on);
        break;
    case Keyword::FontSize: {
        // The value is in half-points, e.g. \fs24 is 12 pt. A missing or non-positive value also
        // gives 12 pt.
        const int halfPoints = hasParameter && parameter > 0 ? parameter : 24;
        format.setFontPointSize(std::min(halfPoints, kMaxHalfPoints) / 2.0);
        break;
    }
    case Keyword::Foreground:
        // An automatic entry or an index outside the table clears the colour instead of keeping
        // the previous one.
        if (const QColor color = ColorAt(parameter); color.isValid())
            format.setForeground(color);
        else
            format.clearForeground();
        break;
    case Keyword::Background:
        if (const QColor color = ColorAt(parameter); color.isValid())
            format.setBackground(color);
        else
            format.clearBackground();
        break;
    case Keyword::Plain:
        // \plain resets the character format and the font but leaves the paragraph format alone.
        format = QTextCharFormat();
        state_.font = defaultFont_;
        break;
    case Keyword::Paragraph:
        EndParagraph();
        break;
    case Keyword::ParagraphDefault:
        state_.block = QTextBlockFormat();
        break;
    case Keyword::AlignLeft:
        state_.block.setAlignment(Qt::AlignLeft);
        break;
    case Keyword::AlignRight:
        state_.block.setAlignment(Qt::AlignRight);
        break;
    case Keyword::AlignCenter:
        state_.block.setAlignment(Qt::AlignHCenter);
        break;
    case Keyword::AlignJustify:
        state_.block.setAlignment(Qt::AlignJustify);
        break;
    default:
        break;
    }
}

void RtfReader::TableWord(QByteArrayView word, int parameter)
{
    // at() cannot throw here, because ControlWord calls this only for words it found in the map.
    const Keyword keyword = Keywords().at(std::string_view(word.data(), word.size())).keyword;
    if (state_.destination == Destination::FontTable) {
        // \fN starts a new entry, dropping any name and code page gathered for the previous one.
        if (keyword == Keyword::Font) {
            tableFont_ = parameter;
            tableCodePage_ = 0;
            fontName_.clear();
        } else if (keyword == Keyword::FontCharset) {
            tableCodePage_ = CodePageOfCharset(parameter);
        } else if (keyword == Keyword::FontCodePage) {
            tableCodePage_ = parameter;
        }
        return;
    }
    // Each component is clamped to 0..255, e.g. \red300 gives 255.
    const int component = std::clamp(parameter, 0, 255);
    if (keyword == Keyword::Red)
        red_ = component;
    else if (keyword == Keyword::Green)
        green_ = component;
    else if (keyword == Keyword::Blue)
        blue_ = component;
    else
        return;
    // Marks the entry as explicit, so a bare ";" with no components stays the automatic colour.
    colorGiven_ = true;
}

void RtfReader::AddByte(char byte)
{
    if (skip_ > 0) {
        --skip_;
        return;
    }
    switch (state_.destination) {
    case Destination::Text:
        pendingBytes_.append(byte);
        break;
    case Destination::FontTable:
        // ';' ends a font entry. Its bytes are decoded only at commit, once the entry's code page
        // is known.
        if (byte == ';')
            CommitFont();
        else
            fontName_.append(byte);
        break;
    case Destination::ColorTable:
        // In the colour table only ';' matters, and it closes the current entry.
        if (byte == ';')
            CommitColor();
        break;
    case Destination::Skipped:
        break;
    }
}

void RtfReader::AddCharacters(const QString& characters)
{
    if (state_.destination != Destination::Text)
        return;
    // Pending bytes are decoded first, so text keeps its order when bytes and characters
    // alternate.
    FlushBytes();
    pendingText_ += characters;
}

void RtfReader::EndParagraph()
{
    if (state_.destination != Destination::Text)
        return;
    FlushText();
    // The finished paragraph gets the state's block format before the new block is inserted.
    cursor_.setBlockFormat(state_.block);
    cursor_.insertBlock();
}

void RtfReader::FlushBytes()
{
    if (pendingBytes_.isEmpty())
        return;
    // Bytes are decoded together, so a double-byte character given as two \'hh escapes decodes as
    // one. The code page is that of the font current at flush time.
    pendingText_ += Decode(pendingBytes_, CodePage());
    pendingBytes_.clear();
}

void RtfReader::FlushText()
{
    FlushBytes();
    if (pendingText_.isEmpty())
        return;
    QTextCharFormat format = state_.format;
    // The family is set only from a font table entry with a name. Otherwise the run keeps whatever
    // families the format already carries.
    if (const auto font = fonts_.find(state_.font);
        font != fonts_.end() && !font->second.name.isEmpty())
        format.setFontFamilies(QStringList{font->second.name});
    cursor_.insertText(pendingText_, format);
    pendingText_.clear();
}

void RtfReader::CommitFont()
{
    // operator[] creates the entry or overwrites one read earlier under the same number.
    Font& font = fonts_[tableFont_];
    font.codePage = tableCodePage_;
    // The name is decoded in the entry's own code page, else the document's, and trimmed of
    // surrounding whitespace.
    font.name = Decode(fontName_, tableCodePage_ ? tableCodePage_ : codePage_).trimmed();
    fontName_.clear();
}

void RtfReader::CommitColor()
{
    // Components reset after each entry, so the next entry does not inherit them.
    colors_.append(colorGiven_ ? QColor(red_, green_, blue_) : QColor());
    red_ = green_ = blue_ = 0;
    colorGiven_ = false;
}

QColor RtfReader::ColorAt(int index) const
{
    // Returns an invalid colour for a negative index or one past the table, as well as for an
    // automatic entry.
    return index >= 0 && index < colors_.size() ? colors_[index] : QColor();
}

int RtfReader::CodePage() const
{
    const auto font = fonts_.find(state_.font);
    // The current font's code page wins when it is nonzero. Otherwise the document's \ansicpg
    // value applies, 1252 unless set.
    return font != fonts_.end() && font->second.codePage ? font->second.codePage : codePage_;
}

QString RtfReader::Decode(const QByteArray& bytes, int codePage)
{
    // One decoder is cached per code page, so each page's decoder is created only once per read.
    auto found = decoders_.find(codePage);
    if (found == decoders_.end()) {
        // 65001 maps to "UTF-8". Every other page is named "cp" followed by its number, e.g. 1252
        // gives "cp1252".
        const QByteArray name = codePage == 65001 ? "UTF-8" : "cp" + QByteArray::number(codePage);
        QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
        // An unknown code page falls back to cp1252 instead of failing the read.
        if (!decoder.isValid())
            decoder = QStringDecoder("cp1252", QStringDecoder::Flag::Stateless);
        found = decoders_.emplace(codePage, std::move(decoder)).first;
    }
    return found->second.decode(bytes);
}
