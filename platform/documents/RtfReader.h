#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <map>
#include <vector>

class QTextDocument;

// A small, strict reader of rich text (RTF): text in the document's and the fonts' code pages
// and \uN escapes, fonts, colours, bold, italic, underline, strike-through, font size,
// paragraphs with their alignment, line breaks and tabs. Pictures, objects, style sheets,
// headers, footers and other destinations it does not know are skipped.
class RtfReader {
public:
    // Replaces the content of document with the text of rtf. Raises Exception with the read
    // failure message when rtf does not start as RTF or is broken (unbalanced groups, cut
    // short, nested too deep); document may then hold part of the text.
    static void Read(const QByteArray& rtf, QTextDocument& document);

private:
    enum class Destination { Text, FontTable, ColorTable, Skipped };

    // What a group inherits from its enclosing group and gets back when it closes.
    struct State {
        Destination destination = Destination::Text;
        QTextCharFormat format;
        QTextBlockFormat block;
        int font = -1;
        int unicodeSkip = 1;
    };

    struct Font {
        QString name;
        int codePage = 0; // 0: the document's code page
    };

    RtfReader(const QByteArray& rtf, QTextDocument& document);

    void Run();
    void OpenGroup();
    void CloseGroup();
    void ReadControl();
    void ControlSymbol(char symbol);
    void ControlWord(QByteArrayView word, bool hasParameter, int parameter);
    void TableWord(QByteArrayView word, int parameter);
    void AddByte(char byte);
    void AddCharacters(const QString& characters);
    void EndParagraph();
    void FlushBytes();
    void FlushText();
    void CommitFont();
    void CommitColor();
    QColor ColorAt(int index) const;
    int CodePage() const;
    QString Decode(const QByteArray& bytes, int codePage);

    const QByteArray& rtf_;
    qsizetype at_ = 0;
    QTextCursor cursor_;
    State state_;
    std::vector<State> enclosing_;
    // Fallback characters still to skip after a \uN.
    int skip_ = 0;

    int codePage_ = 1252;
    int defaultFont_ = -1;
    std::map<int, Font> fonts_;
    std::map<int, QStringDecoder> decoders_;
    // An empty entry stands for the automatic colour.
    QList<QColor> colors_;

    // The font table entry and colour table entry being read.
    int tableFont_ = 0;
    int tableCodePage_ = 0;
    QByteArray fontName_;
    int red_ = 0, green_ = 0, blue_ = 0;
    bool colorGiven_ = false;

    // Text bytes wait until they can be decoded together, as a double-byte character is
    // written as two \'hh escapes; decoded text waits to be inserted in one run.
    QByteArray pendingBytes_;
    QString pendingText_;
};
