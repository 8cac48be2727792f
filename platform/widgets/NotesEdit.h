#pragma once

#include <QTextEdit>

#include <string>
#include <vector>

class NotesEdit;

// A web address found in one line of notes: where it starts and how many characters it has.
struct WebAddress {
    int start = 0;
    int length = 0;
    bool operator==(const WebAddress& other) const
    {
        return start == other.start && length == other.length;
    }
};

// The web addresses that the notes mark as links, only those the reader can open: http://,
// https:// and mailto: forms and addresses starting with "www.". An address ends at white
// space, at a character outside ASCII or at trailing punctuation that closes the sentence
// around it.
std::vector<WebAddress> FindWebAddresses(const QString& line);

// The URL a link of the notes stands for: an address starting with "www." is an http one.
QString LinkUrl(const QString& address);

// The notes seen as a list of lines; valid while its NotesEdit lives.
class NotesLines {
public:
    explicit NotesLines(NotesEdit& notes) : notes_(&notes) {}

    // Starts S (UTF-8) on a line of its own: when the notes are empty or end with a line break,
    // S and a line break go at the start of the final empty line; otherwise a line break and S
    // go at the end of the last line. The caret ends behind the inserted text.
    void Add(const std::string& S);

    // Replaces the whole notes with the file called name and puts the caret at the start;
    // raises as LoadNotesFile does, leaving the notes as they were.
    void LoadFromFile(const std::string& name);

private:
    NotesEdit* notes_; // not owned
};

// The notes pane: an editable, word-wrapped rich-text edit that marks web addresses as links
// while the user types and whenever text is set or added.
//
// Line breaks: CR LF, a lone CR and a lone LF in text given to the notes each become one line
// break (a paragraph end in the document). Text() reads them back as LF.
//
// Long paragraphs: laying out one paragraph costs time with the square of its length when it
// has no break opportunities, so a paragraph longer than MaxBlockLength is shown as several
// blocks, broken at white space where there is some and never inside a web address of up to
// LongestWholeLink characters. These soft breaks are the control's own: Text() and copied text
// leave them out, and a line break the user types is a real one.
class NotesEdit : public QTextEdit {
    Q_OBJECT
public:
    explicit NotesEdit(QWidget* parent = nullptr);

    // The whole notes as plain UTF-8 text.
    std::string Text() const;
    // Replaces the whole notes.
    void SetText(const std::string& text);
    NotesLines Lines() { return NotesLines(*this); }

    static constexpr int MaxBlockLength = 4096;
    static constexpr int LongestWholeLink = 4 * MaxBlockLength;

signals:
    // A press and a release of the same button, left or right, on the same link; urlText is
    // the link exactly as written in the notes.
    void URLClick(const QString& urlText, Qt::MouseButton button);

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend class NotesLines;

    // After an edit that put text between the positions from and to: the blocks it started
    // there begin with real line breaks, and those longer than MaxBlockLength are broken softly.
    // The change joins the edit in the undo history.
    void SettleBlocks(int from, int to);
    // The text from start to end with the soft breaks left out, line breaks as LF.
    QString TextWithoutSoftBreaks(int start, int end) const;

    // A link's range in the document; length 0 when there is none.
    struct LinkRange {
        int position = 0;
        int length = 0;
        explicit operator bool() const { return length > 0; }
        bool operator==(const LinkRange& other) const
        {
            return position == other.position && length == other.length;
        }
    };
    LinkRange LinkAt(const QPoint& viewportPoint) const;

    LinkRange pressedLink_;
    Qt::MouseButton pressedButton_ = Qt::NoButton;
};
