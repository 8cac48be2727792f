#pragma once

#include <string>

class QTextDocument;

// Replaces the content of document with the file called name (UTF-8). The extension "txt", in
// any case, reads the file as plain text, any other or none as rich text (RTF); when that
// fails the file is read once more in the other format. Raises Exception with
// "ファイル %s は開けません" when the file cannot be opened and with
// "ストリームからの読み込みに失敗しました" when neither format reads it; document is then
// left as it was.
//
// Plain text fails only for text holding NUL characters (binary data) and for files over
// 64 MiB. Text with a byte-order mark is UTF-8 or UTF-16; text without one is UTF-8 when it
// is valid UTF-8, else EUC-JP or Shift_JIS, whichever decodes cleanly, else Windows-1252.
void LoadNotesFile(const std::string& name, QTextDocument& document);
