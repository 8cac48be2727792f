#include "NotesEdit.h"

#include "NotesFile.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>

namespace {

// Formats links on the fly so that marking them touches neither the text nor the undo history;
// the highlighter re-scans only the blocks that an edit changed.
class LinkHighlighter : public QSyntaxHighlighter {
public:
    LinkHighlighter(QTextDocument* document, const QColor& linkColor)
        : QSyntaxHighlighter(document), linkColor_(linkColor)
    {
    }

protected:
    void highlightBlock(const QString& text) override
    {
        for (const WebAddress& address : FindWebAddresses(text)) {
            QTextCharFormat link;
            link.setAnchor(true);
            link.setAnchorHref(text.mid(address.start, address.length));
            link.setForeground(linkColor_);
            link.setFontUnderline(true);
            setFormat(address.start, address.length, link);
        }
    }

private:
    QColor linkColor_;
};

QString WithLineFeeds(const std::string& text)
{
    QString result = QString::fromStdString(text);
    result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

// The address without the trailing punctuation that closes the sentence around it; a closing
// bracket stays when it pairs one inside the address. The brackets are counted once, not once
// per character dropped, so that a line ending in a long run of them takes linear time.
qsizetype LengthWithoutClosingPunctuation(const QString& address)
{
    qsizetype unpairedParens = address.count(QLatin1Char(')')) - address.count(QLatin1Char('('));
    qsizetype unpairedBrackets = address.count(QLatin1Char(']')) - address.count(QLatin1Char('['));
    qsizetype length = address.size();
    for (; length > 0; --length) {
        const QChar last = address.at(length - 1);
        if (last == QLatin1Char(')') && unpairedParens > 0)
            --unpairedParens;
        else if (last == QLatin1Char(']') && unpairedBrackets > 0)
            --unpairedBrackets;
        else if (!QStringLiteral(".,;:!?'\"").contains(last))
            break;
    }
    return length;
}

// Set on a block whose start is a soft break: the block goes on with the paragraph before it.
constexpr int ContinuesParagraph = QTextFormat::UserProperty + 1;

bool ContinuesParagraphBefore(const QTextBlock& block)
{
    return block.blockFormat().boolProperty(ContinuesParagraph);
}

// Where a paragraph longer than limit breaks: the offsets of the blocks after its first, each
// after white space in the second half of a block where there is some. Elsewhere the break goes
// before the web address it would cut, or after it when the address starts the block and is no
// longer than longest: a link cut in two would be two pieces that are no link.
std::vector<int> SoftBreakOffsets(const QString& text, int limit, int longest)
{
    const std::vector<WebAddress> addresses = FindWebAddresses(text);
    auto address = addresses.begin();
    std::vector<int> offsets;
    for (int start = 0; text.size() - start > limit;) {
        int at = start + limit;
        while (at > start + limit / 2 && !text.at(at - 1).isSpace())
            --at;
        if (at == start + limit / 2) {
            at = start + limit;
            while (address != addresses.end() && address->start + address->length <= at)
                ++address;
            if (address != addresses.end() && address->start < at) {
                const int end = address->start + address->length;
                if (address->start > start)
                    at = address->start;
                else if (end - start <= longest)
                    at = end;
            }
            if (at >= text.size())
                break;
            if (text.at(at - 1).isHighSurrogate())
                --at;
        }
        offsets.push_back(at);
        start = at;
    }
    return offsets;
}

// Gathers the edits made while it lives into one change of the document: the layout and the
// link marking run once, when it ends, on paragraphs already broken. Laid out whole, one long
// paragraph without break opportunities would hold the window for minutes.
class OneChange {
public:
    explicit OneChange(QTextDocument& document) : cursor_(&document) { cursor_.beginEditBlock(); }
    ~OneChange() { cursor_.endEditBlock(); }
    OneChange(const OneChange&) = delete;
    OneChange& operator=(const OneChange&) = delete;

private:
    QTextCursor cursor_;
};

} // namespace

std::vector<WebAddress> FindWebAddresses(const QString& line)
{
    // ASCII only, so that an address written right before Japanese text ends where it should.
    static const QRegularExpression pattern(
        QStringLiteral(R"((?<![A-Za-z0-9_.@/:-])(https?://|mailto:|www\.))"
                       R"([A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)"),
        QRegularExpression::CaseInsensitiveOption);

    std::vector<WebAddress> found;
    for (auto match = pattern.globalMatch(line); match.hasNext();) {
        const QRegularExpressionMatch next = match.next();
        const QString address = next.captured(0);
        const qsizetype length = LengthWithoutClosingPunctuation(address);
        const int prefix = next.capturedLength(1);
        if (length <= prefix)
            continue;
        const QChar first = address.at(prefix);
        if (!first.isLetterOrNumber() && first != QLatin1Char('/'))
            continue;
        found.push_back({static_cast<int>(next.capturedStart(0)), static_cast<int>(length)});
    }
    return found;
}

QString LinkUrl(const QString& address)
{
    if (address.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
        return QStringLiteral("http://") + address;
    return address;
}

void NotesLines::LoadFromFile(const std::string& name)
{
    QTextDocument* document = notes_->document();
    {
        const OneChange change(*document);
        LoadNotesFile(name, *document);
        // A file is where editing starts: breaking its long paragraphs is no edit to undo.
        const bool undo = document->isUndoRedoEnabled();
        document->setUndoRedoEnabled(false);
        notes_->SettleBlocks(0, document->characterCount() - 1);
        document->setUndoRedoEnabled(undo);
    }
    notes_->moveCursor(QTextCursor::Start);
}

void NotesLines::Add(const std::string& S)
{
    QTextDocument* document = notes_->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    const QString line = WithLineFeeds(S);
    const int start = cursor.position();
    // An empty final block is the empty final line: the notes are empty or end with a break.
    const QTextBlock last = document->lastBlock();
    {
        const OneChange change(*document);
        if (last.length() == 1 && !ContinuesParagraphBefore(last))
            cursor.insertText(line + QLatin1Char('\n'), QTextCharFormat());
        else
            cursor.insertText(QLatin1Char('\n') + line, QTextCharFormat());
        notes_->SettleBlocks(start, cursor.position());
    }
    cursor.movePosition(QTextCursor::End);
    notes_->setTextCursor(cursor);
}

NotesEdit::NotesEdit(QWidget* parent) : QTextEdit(parent)
{
    setLineWrapMode(QTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(true);
    // Tab leaves the notes for the next pane, as in any form.
    setTabChangesFocus(true);
    new LinkHighlighter(document(), palette().color(QPalette::Link));
}

std::string NotesEdit::Text() const
{
    return TextWithoutSoftBreaks(0, document()->characterCount() - 1).toStdString();
}

void NotesEdit::SetText(const std::string& text)
{
    const OneChange change(*document());
    setPlainText(WithLineFeeds(text));
    const bool undo = document()->isUndoRedoEnabled();
    document()->setUndoRedoEnabled(false);
    SettleBlocks(0, document()->characterCount() - 1);
    document()->setUndoRedoEnabled(undo);
}

QString NotesEdit::TextWithoutSoftBreaks(int start, int end) const
{
    const QString text = toPlainText();
    QString result;
    result.reserve(end - start);
    int from = start;
    for (QTextBlock block = document()->findBlock(start).next();
         block.isValid() && block.position() <= end; block = block.next()) {
        if (!ContinuesParagraphBefore(block))
            continue;
        result += QStringView(text).sliced(from, block.position() - 1 - from);
        from = block.position();
    }
    result += QStringView(text).sliced(from, std::max(end, from) - from);
    return result;
}

void NotesEdit::SettleBlocks(int from, int to)
{
    QTextDocument* notes = document();
    QTextCursor cursor(notes);
    cursor.joinPreviousEditBlock();
    // The blocks the edit started: their breaks are the user's (or the text's) own. Each
    // long one is planned first and broken from its end, so that the positions still to come
    // stay where they were.
    std::vector<std::pair<QTextBlock, std::vector<int>>> plans;
    for (QTextBlock block = notes->findBlock(from); block.isValid() && block.position() <= to;
         block = block.next()) {
        if (block.position() > from && ContinuesParagraphBefore(block)) {
            QTextBlockFormat hard;
            hard.setProperty(ContinuesParagraph, false);
            cursor.setPosition(block.position());
            cursor.mergeBlockFormat(hard);
        }
        if (block.length() - 1 > MaxBlockLength)
            plans.emplace_back(block,
                               SoftBreakOffsets(block.text(), MaxBlockLength, LongestWholeLink));
    }
    for (auto plan = plans.rbegin(); plan != plans.rend(); ++plan) {
        QTextBlockFormat soft = plan->first.blockFormat();
        soft.setProperty(ContinuesParagraph, true);
        for (auto offset = plan->second.rbegin(); offset != plan->second.rend(); ++offset) {
            cursor.setPosition(plan->first.position() + *offset);
            cursor.insertBlock(soft, cursor.charFormat());
        }
    }
    cursor.endEditBlock();
}

// Qt 6.4's text control reads the first format of what it is given without checking there is
// one: an empty clipboard or selection, the state after login, would crash every way of pasting.
bool NotesEdit::canInsertFromMimeData(const QMimeData* source) const
{
    return source && !source->formats().isEmpty() && QTextEdit::canInsertFromMimeData(source);
}

void NotesEdit::insertFromMimeData(const QMimeData* source)
{
    if (!source || source->formats().isEmpty())
        return;
    const int start = textCursor().selectionStart();
    {
        const OneChange change(*document());
        QTextEdit::insertFromMimeData(source);
        SettleBlocks(start, textCursor().position());
    }
    // Shown where it is, now that the paragraphs it made are laid out.
    ensureCursorVisible();
}

QMimeData* NotesEdit::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    for (QTextBlock block = document()->findBlock(selection.selectionStart()).next();
         block.isValid() && block.position() <= selection.selectionEnd(); block = block.next()) {
        if (ContinuesParagraphBefore(block)) {
            // The soft breaks are the control's own: the text goes out without them.
            auto* text = new QMimeData;
            text->setText(
                TextWithoutSoftBreaks(selection.selectionStart(), selection.selectionEnd()));
            return text;
        }
    }
    return QTextEdit::createMimeDataFromSelection();
}

void NotesEdit::keyPressEvent(QKeyEvent* event)
{
    const int start = textCursor().selectionStart();
    const int revision = document()->revision();
    QTextEdit::keyPressEvent(event);
    // A typed line break is a real one, even inside a softly broken paragraph. Undo and redo
    // bring back blocks as they were, and a change after them would drop what is left to redo;
    // pasted text has its soft breaks already, which settling again would make real ones.
    const bool settled = event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo) ||
                         event->matches(QKeySequence::Paste);
    if (!settled && document()->revision() != revision && textCursor().position() > start)
        SettleBlocks(start, textCursor().position());
}

NotesEdit::LinkRange NotesEdit::LinkAt(const QPoint& viewportPoint) const
{
    const QPoint documentPoint =
        viewportPoint + QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
    int at = document()->documentLayout()->hitTest(documentPoint, Qt::ExactHit);
    if (at < 0)
        return {};
    // The hit is the nearest gap between characters; the character under the point is the one
    // on the gap's left when the point lies left of the gap.
    QTextCursor gap(document());
    gap.setPosition(at);
    if (viewportPoint.x() < cursorRect(gap).center().x())
        --at;
    const QTextBlock block = document()->findBlock(at);
    if (!block.isValid())
        return {};
    const int offset = at - block.position();
    for (const WebAddress& address : FindWebAddresses(block.text())) {
        if (offset >= address.start && offset < address.start + address.length)
            return {block.position() + address.start, address.length};
    }
    return {};
}

void NotesEdit::mousePressEvent(QMouseEvent* event)
{
    LinkRange link;
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        link = LinkAt(event->position().toPoint());
    if (link) {
        pressedLink_ = link;
        pressedButton_ = event->button();
    }
    QTextEdit::mousePressEvent(event);
    // Keeps the release coming here also for a right press, which the edit leaves to its menu.
    if (link)
        event->accept();
}

void NotesEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QTextEdit::mouseReleaseEvent(event);
    const LinkRange link = LinkAt(event->position().toPoint());
    const bool clicked = link && link == pressedLink_ && event->button() == pressedButton_;
    pressedLink_ = {};
    pressedButton_ = Qt::NoButton;
    if (clicked) {
        QTextCursor text(document());
        text.setPosition(link.position);
        text.setPosition(link.position + link.length, QTextCursor::KeepAnchor);
        emit URLClick(text.selectedText(), event->button());
    }
}

void NotesEdit::mouseMoveEvent(QMouseEvent* event)
{
    viewport()->setCursor(LinkAt(event->position().toPoint()) ? Qt::PointingHandCursor
                                                              : Qt::IBeamCursor);
    QTextEdit::mouseMoveEvent(event);
}

void NotesEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // A right press on a link is the start of a link click, not a request for the menu.
    if (event->reason() == QContextMenuEvent::Mouse && pressedButton_ == Qt::RightButton &&
        pressedLink_) {
        event->accept();
        return;
    }
    QTextEdit::contextMenuEvent(event);
}
