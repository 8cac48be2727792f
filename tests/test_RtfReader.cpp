#include "NotesFixture.h"
#include "RtfReader.h"

#include "Exception.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using namespace Qt::StringLiterals;

namespace {

// One line per paragraph, "<c>" and the like for an alignment, "[b,i:text]" for a run
// with formatting.
QString Describe(const QTextDocument& document)
{
    QStringList paragraphs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString line;
        const Qt::Alignment alignment = block.blockFormat().alignment();
        if (alignment & Qt::AlignHCenter)
            line += "<c>";
        else if (alignment & Qt::AlignRight)
            line += "<r>";
        else if (alignment & Qt::AlignJustify)
            line += "<j>";
        for (auto run = block.begin(); !run.atEnd(); ++run) {
            const QTextCharFormat format = run.fragment().charFormat();
            QStringList marks;
            if (format.fontWeight() == QFont::Bold)
                marks << "b";
            if (format.fontItalic())
                marks << "i";
            if (format.fontUnderline())
                marks << "u";
            if (format.fontStrikeOut())
                marks << "s";
            if (format.hasProperty(QTextFormat::FontPointSize))
                marks << QString::number(format.fontPointSize()) + "pt";
            if (format.hasProperty(QTextFormat::ForegroundBrush))
                marks << "fg" + format.foreground().color().name();
            if (format.hasProperty(QTextFormat::BackgroundBrush))
                marks << "bg" + format.background().color().name();
            if (format.hasProperty(QTextFormat::FontFamilies))
                marks << format.fontFamilies().toStringList().join('/');
            const QString text = run.fragment().text();
            line += marks.isEmpty() ? text : "[" + marks.join(',') + ":" + text + "]";
        }
        paragraphs << line;
    }
    return paragraphs.join('\n');
}

QString ReadToDescription(const QByteArray& rtf)
{
    QTextDocument document;
    RtfReader::Read(rtf, document);
    return Describe(document);
}

// Reads rtf and reports whether it was accepted; failing is fine, crashing is not.
bool Survives(const QByteArray& rtf)
{
    QTextDocument document;
    try {
        RtfReader::Read(rtf, document);
        return true;
    } catch (const Exception& error) {
        return QByteArray(error.what()) == "ストリームからの読み込みに失敗しました";
    }
}

} // namespace

class TestRtfReader : public QObject {
    Q_OBJECT

private slots:
    void readsTextAndFormatting_data();
    void readsTextAndFormatting();
    void readsADocumentWithTablesAndSkippedParts();
    void replacesWhatTheDocumentHeld();
    void failsOnBrokenInput_data();
    void failsOnBrokenInput();
    void survivesMutatedDocuments();
    void readsLargeInputInOnePass_data();
    void readsLargeInputInOnePass();
};

void TestRtfReader::readsTextAndFormatting_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << QByteArray(R"({\rtf1 Hello, world})") << u"Hello, world"_s;
    QTest::newRow("bold on and off")
        << QByteArray(R"({\rtf1 a {\b b} \b c\b0 d})") << u"a [b:b] [b:c]d"_s;
    QTest::newRow("italic, underline, strike-through")
        << QByteArray(R"({\rtf1 {\i i}{\ul u}{\uldb w}{\strike s}{\ul x\ulnone y}{\i0 n}})")
        << u"[i:i][u:uw][s:s][u:x]yn"_s;
    QTest::newRow("font size in half-points")
        << QByteArray(R"({\rtf1 {\fs32 big}{\fs17 odd}{\fs0 zero}})")
        << u"[16pt:big][8.5pt:odd][12pt:zero]"_s;
    QTest::newRow("colours")
        << QByteArray(R"({\rtf1{\colortbl;\red255\green0\blue0;\red0\green0\blue255;})"
                      R"({\cf1 red}{\highlight2 hl}{\cb2 cb}{\cf9 none}{\cf1\cf0 auto}})")
        << u"[fg#ff0000:red][bg#0000ff:hlcb]noneauto"_s;
    QTest::newRow("plain resets the characters")
        << QByteArray(R"({\rtf1 \b\i\fs40 x\plain y})") << u"[b,i,20pt:x]y"_s;
    QTest::newRow("paragraphs, line breaks, tabs")
        << QByteArray("{\\rtf1 one\\par two\\line three\\tab four\r\n\\\nfive}")
        << u"one\ntwo\u2028three\tfour\nfive"_s;
    QTest::newRow("alignment until pard")
        << QByteArray(R"({\rtf1\qc centered\par\pard left\par\qr right\par\qj justified})")
        << u"<c>centered\nleft\n<r>right\n<j>justified"_s;
    QTest::newRow("fonts, the default one included")
        << QByteArray(R"({\rtf1\deff0{\fonttbl{\f0\fswiss Arial;}{\f1\froman Times New Roman;})"
                      R"(}a{\f1 b}{\f7 unknown}})")
        << u"[Arial:a][Times New Roman:b]unknown"_s;
    QTest::newRow("font table without inner groups")
        << QByteArray(R"({\rtf1{\fonttbl\f0 Arial;\f1 Courier;}\f1 c})") << u"[Courier:c]"_s;
    QTest::newRow("skipped destinations")
        << QByteArray(R"({\rtf1{\*\generator Foo;}{\stylesheet{\s0 Normal;}}{\info{\title T}})"
                      R"({\pict\pngblip 89504e47}{\header H}a{\*\unknownthing zzz}b})")
        << u"ab"_s;
    QTest::newRow("field shows its result")
        << QByteArray(R"({\rtf1 {\field{\*\fldinst HYPERLINK "http://x/"}{\fldrslt link}}})")
        << u"link"_s;
    QTest::newRow("binary data may hold braces")
        << QByteArray(R"({\rtf1 {\*\blob\bin3 }}}}ok})") << u"ok"_s;
    QTest::newRow("default code page 1252") << QByteArray(R"({\rtf1 caf\'e9 \'80})") << u"café €"_s;
    QTest::newRow("code page 932")
        << QByteArray(R"({\rtf1\ansi\ansicpg932 \'93\'fa\'96\'7b})") << u"日本"_s;
    QTest::newRow("Shift_JIS trail bytes written as text")
        << QByteArray(R"({\rtf1\ansicpg932 \'83e\'83X\'83g\'83\\})") << u"テストソ"_s;
    QTest::newRow("charset 128 font in a 1252 document")
        << QByteArray(R"({\rtf1\ansi\deff0{\fonttbl{\f0 Arial;}{\f1\fcharset128 Goth;}})"
                      R"(caf\'e9 {\f1 \'93\'fa}})")
        << u"[Arial:café ][Goth:日]"_s;
    QTest::newRow("unknown code page falls back to 1252")
        << QByteArray(R"({\rtf1\ansicpg99999 \'e9})") << u"é"_s;
    QTest::newRow("unicode with fallbacks")
        << QByteArray(R"({\rtf1 \u26085?\u26412?\u-10179?\u-8704?})") << u"日本😀"_s;
    QTest::newRow("uc counts the fallback, scoped by groups")
        << QByteArray(R"({\rtf1 {\uc2 \u26085\'93\'fa x}\u26412?{\uc0 \u35486}})") << u"日 x本語"_s;
    QTest::newRow("a group ends the fallback")
        << QByteArray(R"({\rtf1\uc5 \u26085{\b b}c})") << u"日[b:b]c"_s;
    QTest::newRow("control symbols")
        << QByteArray(R"({\rtf1 a\~b\_c\-d\\e\{f\}\|g})") << u"a\u00A0b\u2011cd\\e{f}g"_s;
    QTest::newRow("special characters")
        << QByteArray(R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})")
        << u"—–•‘’“”"_s;
    QTest::newRow("huge unicode values are replaced")
        << QByteArray(R"({\rtf1 \u99999999999999999999?\u-99999999999?\u70000?x})")
        << u"\uFFFD\uFFFD\uFFFDx"_s;
    QTest::newRow("huge parameters are clamped")
        << QByteArray(R"({\rtf1{\fs99999999999999999 a}{\uc99999999999 \u26085 skipped}b})")
        << u"[1638pt:a]日b"_s;
    QTest::newRow("padding after the end") << QByteArray("{\\rtf1 a}\r\n\0\0", 13) << u"a"_s;
    QTest::newRow("deepest nesting allowed")
        << "{\\rtf1 " + QByteArray(999, '{') + "x" + QByteArray(999, '}') + "}" << u"x"_s;
    QTest::newRow("longest control word") << "{\\rtf1 \\" + QByteArray(32, 'z') + " ok}" << u"ok"_s;
}

void TestRtfReader::readsTextAndFormatting()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, expected);
    QCOMPARE(ReadToDescription(rtf), expected);
}

void TestRtfReader::readsADocumentWithTablesAndSkippedParts()
{
    QCOMPARE(ReadToDescription(NotesFixture("formatted.rtf")),
             u"<c>[b,16pt,Arial:Title]\n"
             "[10pt,Times New Roman:Some ][i,10pt,Times New Roman:italic]"
             "[10pt,Times New Roman:, ][u,10pt,Times New Roman:underlined]"
             "[10pt,Times New Roman:, ][s,10pt,Times New Roman:struck]"
             "[10pt,Times New Roman: and ][10pt,fg#c00000,Times New Roman:red]"
             "[10pt,Times New Roman: text on ][10pt,bg#ffff00,Times New Roman:yellow]"
             "[10pt,Times New Roman:.\u2028Next line\ttabbed]\n"
             "<r>[Arial:Right—aligned “quoted”]\n"
             "<r>[Arial:http://example.com/]"_s);
}

void TestRtfReader::replacesWhatTheDocumentHeld()
{
    QTextDocument document;
    document.setPlainText("old\ntext");
    RtfReader::Read(R"({\rtf1 new})", document);
    QCOMPARE(document.toPlainText(), u"new"_s);
}

void TestRtfReader::failsOnBrokenInput_data()
{
    QTest::addColumn<QByteArray>("rtf");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plain text") << QByteArray("Hello {\\rtf1 a}");
    QTest::newRow("leading space") << QByteArray(" {\\rtf1 a}");
    QTest::newRow("cut in the header") << QByteArray("{\\rt");
    QTest::newRow("unclosed group") << QByteArray(R"({\rtf1 {\b a})");
    QTest::newRow("extra closing brace") << QByteArray(R"({\rtf1 a}})");
    QTest::newRow("text after the end") << QByteArray(R"({\rtf1 a}b)");
    QTest::newRow("cut in a hex escape") << QByteArray(R"({\rtf1 \'9)");
    QTest::newRow("cut after a hex escape mark") << QByteArray(R"({\rtf1 \')");
    QTest::newRow("hex escape with non-hex digits") << QByteArray(R"({\rtf1 \'zz})");
    QTest::newRow("hex escape cut by the end of the group") << QByteArray(R"({\rtf1 \'9})");
    QTest::newRow("backslash at the end") << QByteArray("{\\rtf1 \\");
    QTest::newRow("cut in a control word") << QByteArray("{\\rtf1 \\b");
    QTest::newRow("cut in binary data") << QByteArray(R"({\rtf1 \bin99 ab})");
    QTest::newRow("nested too deep")
        << "{\\rtf1 " + QByteArray(1000, '{') + "x" + QByteArray(1000, '}') + "}";
    QTest::newRow("a million open groups") << "{\\rtf1 " + QByteArray(1000000, '{');
    QTest::newRow("control word too long") << "{\\rtf1 \\" + QByteArray(33, 'z') + " x}";
}

void TestRtfReader::failsOnBrokenInput()
{
    QFETCH(QByteArray, rtf);
    QTextDocument document;
    try {
        RtfReader::Read(rtf, document);
        QFAIL("broken input was accepted");
    } catch (const Exception& error) {
        QCOMPARE(QString::fromStdString(error.Message),
                 u"ストリームからの読み込みに失敗しました"_s);
    }
}

void TestRtfReader::survivesMutatedDocuments()
{
    const QByteArray pieces[] = {"{",         "}",          "\\",    "\\'",        "\\'8",
                                 "\\u",       "\\u-",       "\\bin", "\\uc9",      "\\*",
                                 "\\fonttbl", "\\colortbl", ";",     "99999999999"};
    QList<QByteArray> seeds = {NotesFixture("formatted.rtf"), NotesFixture("japanese.rtf"),
                               NotesFixture("unicode.rtf")};
    QRandomGenerator random(20240501);
    for (int round = 0; round < 3000; ++round) {
        QByteArray rtf = seeds[round % seeds.size()];
        for (int change = random.bounded(1, 5); change > 0; --change) {
            const int at = random.bounded(int(rtf.size()) + 1);
            switch (random.bounded(4)) {
            case 0:
                rtf.remove(at, random.bounded(1, 8));
                break;
            case 1:
                rtf.insert(at, pieces[random.bounded(int(std::size(pieces)))]);
                break;
            case 2:
                rtf.insert(at, char(random.bounded(256)));
                break;
            default:
                rtf.truncate(at);
            }
        }
        QVERIFY2(Survives(rtf), rtf.constData());
    }
}

void TestRtfReader::readsLargeInputInOnePass_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<int>("length");

    QTest::newRow("many groups") << "{\\rtf1 " + QByteArray("{\\b x}").repeated(200000) + "}"
                                 << 200000;
    QTest::newRow("alternating formats in one paragraph")
        << "{\\rtf1 " + QByteArray("{\\b x}y").repeated(100000) + "}" << 200000;
    QTest::newRow("many hex escapes")
        << "{\\rtf1 " + QByteArray("\\'41").repeated(1000000) + "}" << 1000000;
    QTest::newRow("many unicode escapes")
        << "{\\rtf1 " + QByteArray("\\u26085?").repeated(300000) + "}" << 300000;
    QTest::newRow("many paragraphs")
        << "{\\rtf1 " + QByteArray("p\\par ").repeated(100000) + "}" << 200000;
    QTest::newRow("a very long parameter")
        << "{\\rtf1 \\fs" + QByteArray(1000000, '9') + " x}" << 1;
}

void TestRtfReader::readsLargeInputInOnePass()
{
    QFETCH(QByteArray, rtf);
    QFETCH(int, length);
    QTextDocument document;
    RtfReader::Read(rtf, document);
    QCOMPARE(document.characterCount() - 1, length);
}

QTEST_MAIN(TestRtfReader)
#include "test_RtfReader.moc"
