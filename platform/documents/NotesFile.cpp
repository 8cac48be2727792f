/*
 * Loads a notes file into a QTextDocument. The whole file is read into memory with a size cap. It
 * is then tried first in the format its extension suggests and then in the other one. Plain text
 * goes through byte-order-mark detection and strict trial decodes. Rich text is parsed into a
 * scratch document, so a failed parse never touches the target.
 */
#include "NotesFile.h"

#include "Exception.h"
#include "RtfReader.h"
#include "Stream.h"
#include "Text.h"

#include <QStringDecoder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace {

const char* const kReadFailed = "ストリームからの読み込みに失敗しました";
// 64 MiB cap. The check runs after each append, so reading stops at most one 64 KiB buffer past
// the limit.
constexpr qsizetype kMaxFileSize = 64 * 1024 * 1024;

QByteArray ReadWholeFile(const std::string& name)
{
    // Opening a FIFO or a terminal would wait for a writer; only regular files hold notes.
    std::error_code error;
    const fs::file_status status = fs::status(name, error);
    // A path that does not exist passes this test and is left to FileStream to report.
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw Exception(FormatMessage("ファイル %s は開けません", name));

    FileStream stream(name, FileStream::Mode::OpenRead);
    QByteArray content;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = stream.Read(buffer, sizeof buffer);
        if (got == 0)
            return content;
        content.append(buffer, static_cast<qsizetype>(got));
        // Raising inside the read loop stops an oversized file from being held in memory in full.
        if (content.size() > kMaxFileSize)
            throw Exception(kReadFailed);
    }
}

std::optional<QString> DecodeStrictly(const QByteArray& bytes, const char* encoding)
{
    // A stateless decoder keeps no partial sequence between calls, so hasError reflects this
    // buffer alone.
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Hiragana or full-width katakana, which nearly every Japanese text holds.
bool HasKana(const QString& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x3041 && c.unicode() <= 0x30FA; });
}

QString DecodePlainText(const QByteArray& bytes)
{
    // A byte-order mark settles the encoding. The mark is sliced off, and these decodes are not
    // checked for errors.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QStringDecoder(QStringDecoder::Utf8).decode(bytes.sliced(3));
    if (bytes.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringDecoder::Utf16LE).decode(bytes.sliced(2));
    if (bytes.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringDecoder::Utf16BE).decode(bytes.sliced(2));
    if (std::optional<QString> text = DecodeStrictly(bytes, "UTF-8"))
        return *text;
    // EUC-JP often passes as Shift_JIS half-width katakana, and Shift_JIS half-width katakana
    // pass as EUC-JP kanji: when both read, Japanese text in EUC-JP shows its kana.
    std::optional<QString> eucJp = DecodeStrictly(bytes, "EUC-JP");
    std::optional<QString> shiftJis = DecodeStrictly(bytes, "Shift_JIS");
    // With EUC-JP and Shift_JIS both clean, EUC-JP wins only if its reading holds kana. With only
    // EUC-JP clean, it wins outright.
    if (eucJp && (!shiftJis || HasKana(*eucJp)))
        return *eucJp;
    if (shiftJis)
        return *shiftJis;
    // The last resort decodes without an error check, so plain text never fails for its encoding.
    return QStringDecoder("windows-1252").decode(bytes);
}

QString PlainText(const QByteArray& bytes)
{
    QString text = DecodePlainText(bytes);
    // A NUL marks the bytes as binary, which makes this format fail so that the caller tries the
    // other one.
    if (text.contains(QChar(0)))
        throw Exception(kReadFailed);
    // CRLF must become LF before lone CRs are replaced. Otherwise "a\r\nb" would become "a\n\nb"
    // instead of "a\nb".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QChar('\r'), QChar('\n'));
    return text;
}

void LoadRichText(const QByteArray& bytes, QTextDocument& document)
{
    // Parsing into a scratch document means a Fail partway through leaves the target document
    // unchanged.
    QTextDocument scratch;
    scratch.setUndoRedoEnabled(false);
    RtfReader::Read(bytes, scratch);
    // A loaded file is where editing starts, not an edit to undo.
    const bool undo = document.isUndoRedoEnabled();
    // With undo off, the clear and the insert leave no undo steps, and the caller's setting is
    // restored afterwards.
    document.setUndoRedoEnabled(false);
    document.clear();
    QTextCursor(&document).insertFragment(QTextDocumentFragment(&scratch));
    document.setUndoRedoEnabled(undo);
}

} // namespace

void LoadNotesFile(const std::string& name, QTextDocument& document)
{
    // Read errors escape directly, since this call sits outside the retry loop.
    const QByteArray content = ReadWholeFile(name);
    const bool plainFirst = SameTextIgnoringCase(fs::path(name).extension().string(), ".txt");
    // Two passes: the format the extension suggests, then the other one. Each attempt throws
    // before it changes document, so a failed attempt leaves nothing behind.
    for (const bool plain : {plainFirst, !plainFirst}) {
        try {
            if (plain)
                document.setPlainText(PlainText(content));
            else
                LoadRichText(content, document);
            return;
        } catch (const Exception&) {
        }
    }
    throw Exception(kReadFailed);
}
