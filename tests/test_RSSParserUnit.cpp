/*
 * Google Test cases for TRSSParser that feed it either a file from the OMBREL_TEST_DATA folder or
 * in-memory text through a MemoryStream, then flatten its listed items into Entry triples to
 * compare with expected lists. They cover the walk over item fields, character encodings, the
 * messages raised for malformed input, entity resolution and expansion limits, memory released
 * across reparses, and the temp.rss file that stream parsing writes in the working folder. Every
 * test that calls ParseStream first opens a ScratchFolder, because temp.rss lands in the current
 * folder. Several tests fill a parser from rss10.rdf before a failing parse, to show that a
 * failure leaves the earlier items in place.
 */
#include "RSSParserUnit.h"

#include "Exception.h"
#include "FileText.h"
#include "HtmlEntities.h"
#include "LoopbackServer.h"
#include "ScratchFolder.h"
#include "XmlReader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <vector>

#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

namespace fs = std::filesystem;

namespace {

// Plain triple of the three item fields the tests compare; operator== checks all three, so a
// difference in any field fails an EXPECT_EQ on whole vectors.
struct Entry {
    std::string title;
    std::string link;
    std::string description;
    bool operator==(const Entry& other) const
    {
        return title == other.title && link == other.link && description == other.description;
    }
};

// Lets Google Test print each Entry when two vectors differ, instead of dumping raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << "{" << entry.title << " | " << entry.link << " | " << entry.description << "}";
}

// Copies Title, Link and Description of each listed item in index order from 0 to Count()-1; a
// parser with no items gives an empty vector, which is how the "no items" case matches {}.
std::vector<Entry> EntriesOf(TRSSParser& parser)
{
    std::vector<Entry> entries;
    for (int i = 0; i < parser.ListedItems().Count(); ++i) {
        const TRSSListedItem& item = parser.ListedItems().Items(i);
        entries.push_back({item.Title, item.Link, item.Description});
    }
    return entries;
}

// OMBREL_TEST_DATA is a path macro supplied by the build; the name is appended after a slash.
std::string Fixture(const std::string& name)
{
    return std::string(OMBREL_TEST_DATA) + "/" + name;
}

// Raises what parsing the text as a stream raises; must run in a scratch folder.
void ParseText(TRSSParser& parser, const std::string& text)
{
    // The stream is handed over right after Write, without rewinding;
    // TempRssHoldsExactlyTheStreamBytes shows ParseStream still takes every byte.
    MemoryStream stream;
    stream.Write(text.data(), text.size());
    parser.ParseStream(&stream);
}

// Runs the action and returns the Message of the Exception it raises. If the action returns
// normally, a non-fatal failure is recorded and an empty string comes back, so the caller's own
// comparison fails too; exceptions of other types propagate and fail the test.
std::string MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.Message;
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// What rss10.rdf yields; also the baseline that proves a failed parse did not disturb the previous
// result.
const std::vector<Entry> threeItems = {
    {"First", "http://example.org/1", "One"},
    {"Second", "http://example.org/2", "Two"},
    {"Third", "http://example.org/3", "Three"},
};

} // namespace

// Exactly these three entries are expected, so nothing else in the file becomes an entry.
TEST(TRSSParser, Rss10ShapeGivesTheItemsOnly)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("rss10.rdf"));
    EXPECT_EQ(EntriesOf(parser), threeItems);
}

// Only the two items appear; the image named in the test adds no entry.
TEST(TRSSParser, Rss091ImageInsideChannelIsNeverSeen)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("rss091.xml"));
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{{"First", "http://example.org/1", "One"},
                                                     {"Second", "http://example.org/2", "Two"}}));
}

// Each case is an inline document with its expected entries. In "a field element as the root", the
// root title's own text "C" gives no entry because it is not inside an item, while each inner item
// still does. In the markup cases, text from child elements is joined and their tags dropped, so
// "Breaking <b>News</b> today" reads "Breaking News today". In "an image inside an item", the
// image's title and link are ignored and only the item's own title T is kept.
TEST(TRSSParser, WalkCases)
{
    const struct {
        const char* name;
        const char* xml;
        std::vector<Entry> entries;
    } cases[] = {
        {"no description: the link is not read twice",
         "<rss><channel><item><title>T</title><link>L</link></item>"
         "<item><title>U</title><link>M</link></item></channel></rss>",
         {{"T", "L", ""}, {"U", "M", ""}}},
        {"only a title", "<rss><item><title>T</title></item></rss>", {{"T", "", ""}}},
        {"fields in another order",
         "<rss><item><link>L</link><description>D</description><title>T</title></item></rss>",
         {{"T", "L", "D"}}},
        {"text kept unchanged",
         "<rss><item><title>\n    Indented\n  </title></item></rss>",
         {{"\n    Indented\n  ", "", ""}}},
        {"markup inside a field is part of its text",
         "<rss><item><title>Breaking <b>News</b> today</title><link><b>L</b></link></item></rss>",
         {{"Breaking News today", "L", ""}}},
        {"XHTML text inside a field",
         "<rss><item><title type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">"
         "Breaking <em>News <b>today</b></em></div></title></item></rss>",
         {{"Breaking News today", "", ""}}},
        {"empty description as the last field",
         "<rss><item><title>T</title><link>L</link><description></description></item></rss>",
         {{"T", "L", ""}}},
        {"more than three fields, unknown ones passed over",
         "<rss><item><title>T</title><guid>G</guid><pubDate>P</pubDate><link>L</link>"
         "<category><title>nested</title></category><description>D</description></item>"
         "<item><title>U</title></item></rss>",
         {{"T", "L", "D"}, {"U", "", ""}}},
        {"a later field replaces an earlier one",
         "<rss><item><link>first</link><title>T</title><link>second</link></item></rss>",
         {{"T", "second", ""}}},
        {"one item",
         "<rss><channel><title>C</title><item><title>T</title></item></channel></rss>",
         {{"T", "", ""}}},
        {"no items", "<rss><channel><title>C</title><link>L</link></channel></rss>", {}},
        {"an image inside an item is hidden",
         "<rss><item><image><title>I</title><link>IL</link></image><title>T</title></item></rss>",
         {{"T", "", ""}}},
        {"a field element as the root makes progress",
         "<title>C<item><title>T</title></item><item><link>L</link></item></title>",
         {{"T", "", ""}, {"", "L", ""}}},
        {"items nested under skipped elements",
         "<rdf><channel><items><item><title>A</title></item></items></channel>"
         "<group><item><title>B</title></item></group></rdf>",
         {{"A", "", ""}, {"B", "", ""}}},
        {"an item as the root", "<item><title>T</title><link>L</link></item>", {{"T", "L", ""}}},
    };
    // One scratch folder serves every case, since each parse writes temp.rss again.
    ScratchFolder scratch("parser");
    for (const auto& c : cases) {
        // A fresh parser for each case keeps items from one case out of the next.
        TRSSParser parser;
        ParseText(parser, c.xml);
        EXPECT_EQ(EntriesOf(parser), c.entries) << c.name;
    }
}

TEST(TRSSParser, WalkStartsAtTheRootEvenWithACommentAfterIt)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("trailing-comment.xml"));
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{{"Kept", "http://example.org/kept", "d"}}));
}

// In each item only the emptied field is blank; its other fields and all later items still come
// through.
TEST(TRSSParser, EmptyFieldLeavesOnlyThatFieldEmpty)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("empty-field.xml"));
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{
                                     {"", "http://example.org/1", "One"},
                                     {"Two", "", "Two"},
                                     {"Three", "http://example.org/3", "Three"},
                                     {"Four", "http://example.org/4", "Four"},
                                     {"Five", "http://example.org/5", "Five"},
                                     {"Six", "http://example.org/6", ""},
                                 }));
}

// Miscased element names are not taken as fields, yet the items around them are kept: the first
// item's title is blank while its link and description remain.
TEST(TRSSParser, MiscasedElementsArePassedOverWithoutLosingItems)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("miscased-field.xml"));
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{
                                     {"", "http://example.org/1", "One"},
                                     {"Two", "http://example.org/2", "Two"},
                                     {"Three", "http://example.org/3", "Three"},
                                 }));
}

// Entity references and CDATA sections are joined in document order, and the second item shows
// that whitespace around a link is kept as it stands.
TEST(TRSSParser, FieldTextJoinsTextAndCdataInOrder)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("mixed-text.xml"));
    EXPECT_EQ(EntriesOf(parser),
              (std::vector<Entry>{
                  {"AT&T <News> \u263A", "http://example.org/?a=1&b=2", "abc<b>def</b>ghi"},
                  {"Before bold after end", "\n        http://example.org/2\n      ", "only cdata"},
              }));
}

// Four files in different Japanese encodings must decode to the same text. The last three cases
// put a byte order mark ahead of a declaration that names another encoding and expect the text
// decoded by the mark.
TEST(TRSSParser, EncodingComesFromTheByteOrderMarkOrTheDeclaration)
{
    const Entry japanese{"日本語の見出し", "http://example.org/ja/1", "東京で雪、ソフトウェア表示"};
    const struct {
        const char* file;
        Entry entry;
    } cases[] = {
        {"shift_jis.xml", japanese},
        {"euc-jp.xml", japanese},
        {"utf-16.xml", japanese},
        {"utf-8-bom.xml", japanese},
        {"iso-8859-1.xml", {"Café crème", "http://example.org/ja/1", "Ça coûte 5 £"}},
        // The mark wins over a declaration that contradicts it.
        {"bom-utf-8-declared-latin-1.xml", {"Café crème", "http://example.org/1", "d"}},
        {"bom-utf-8-declared-shift_jis.xml", {"日本語の見出し", "http://example.org/1", "d"}},
        {"bom-utf-16-declared-utf-8.xml", {"日本語の見出し", "http://example.org/1", "d"}},
    };
    for (const auto& c : cases) {
        TRSSParser parser;
        parser.ParseFile(Fixture(c.file));
        EXPECT_EQ(EntriesOf(parser), std::vector<Entry>{c.entry}) << c.file;
    }
}

// The parser is filled once and reused, and after every failing case the entries still equal
// threeItems. Empty or whitespace-only input, a lone comment or a DOCTYPE with no element all give
// the missing-root message; a forbidden control character, whether raw in text, in an attribute,
// as a character reference or in the internal subset, gives the invalid-character message.
TEST(TRSSParser, DocumentsWithoutARootOrWithCharactersXmlForbids)
{
    const struct {
        const char* xml;
        const char* message;
    } cases[] = {
        {"", "Root not found error."},
        {" \n ", "Root not found error."},
        {"<?xml version=\"1.0\"?>\n<!-- only a comment -->", "Root not found error."},
        {"<!DOCTYPE rss>", "Root not found error."},
        {"<rss><item><title>a\x01b</title></item></rss>", "Invalid character error."},
        {"<rss><item><title a=\"\x1b\">t</title></item></rss>", "Invalid character error."},
        {"<rss><item><title>&#1;</title></item></rss>", "Invalid character error."},
        {"<!DOCTYPE rss [\x02]><rss/>", "Invalid character error."},
    };
    ScratchFolder scratch("parser");
    TRSSParser parser;
    parser.ParseFile(Fixture("rss10.rdf"));
    for (const auto& c : cases) {
        EXPECT_EQ(MessageOf([&] { ParseText(parser, c.xml); }), c.message) << c.xml;
        EXPECT_EQ(EntriesOf(parser), threeItems) << c.xml;
    }
}

// The message names the offending byte in hex, the encoding and the line and column where it
// stands.
TEST(TRSSParser, InvalidBytesAreNamedWhereTheyStand)
{
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"shift_jis-invalid-byte.xml",
         "Invalid byte 0xA0 for the encoding Shift_JIS (line 6, column 18)"},
        {"euc-jp-invalid-byte.xml",
         "Invalid byte 0xB8 for the encoding EUC-JP (line 6, column 18)"},
    };
    for (const auto& c : cases) {
        TRSSParser parser;
        EXPECT_EQ(MessageOf([&] { parser.ParseFile(Fixture(c.file)); }), c.message) << c.file;
    }
}

// The first case strings together valid sequences at the edges of each length class and must parse
// unchanged; every other case must fail with a message naming UTF-8 and the position of the
// sequence's first byte.
TEST(TRSSParser, Utf8IsCheckedWholeBeforeTheParse)
{
    // Each sequence stands in a title after enough ASCII to be met in the middle of a word.
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"\xC3\xA9 \xE0\xA0\x80 \xED\x9F\xBF \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},
        {"\xC0\xAF", false},         // overlong
        {"\xE0\x9F\xBF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE6\x97", false}, // cut short
        {"\x80", false},
        {"\xFF", false},
    };
    ScratchFolder scratch("utf8");
    for (const auto& c : cases) {
        const std::string text = std::string("abcdefghijklm") + c.bytes;
        const std::string xml = "<rss><item><title>" + text + "</title></item></rss>";
        TRSSParser parser;
        if (c.valid) {
            ParseText(parser, xml);
            EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{{text, "", ""}}));
        } else {
            const std::string message = MessageOf([&] { ParseText(parser, xml); });
            // rfind from position 0 returning 0 means the message begins with "Invalid byte".
            EXPECT_EQ(message.rfind("Invalid byte", 0), 0u) << message;
            // Column 32 follows from the layout: "<rss><item><title>" is 18 characters, plus the
            // 13 letters makes 31, so the sequence starts in column 32.
            EXPECT_NE(message.find(" for the encoding UTF-8 (line 1, column 32)"),
                      std::string::npos)
                << message;
        }
    }
}

TEST(TRSSParser, HtmlEntitiesResolveWhereAnExternalDtdIsNamed)
{
    TRSSParser parser;
    // The fixture names an external DTD, which is what lets HTML entity names resolve without
    // being declared.
    parser.ParseFile(Fixture("html-entities.xml"));
    // The internal subset's own "copy" wins; an unknown name contributes nothing.
    EXPECT_EQ(EntriesOf(parser),
              (std::vector<Entry>{{"Café\u00A0(c) — 5€ Ω…&<", "http://example.org/1", "ab"}}));
}

// Builds one item per entry of the htmlEntities table under a DOCTYPE with a SYSTEM identifier,
// then checks each title converts to exactly one UTF-16 unit equal to that entry's codePoint.
TEST(TRSSParser, EveryHtmlEntityResolvesToItsCharacter)
{
    // Pinning the count means a change in the table's size fails here first, before the per-entry
    // loop.
    ASSERT_EQ(htmlEntityCount, 252u);
    std::string xml = "<!DOCTYPE rss SYSTEM \"http://example.org/rss.dtd\"><rss>";
    std::string expected;
    std::set<std::string> names;
    for (std::size_t i = 0; i < htmlEntityCount; ++i) {
        names.insert(htmlEntities[i].name);
        xml += std::string("<item><title>&") + htmlEntities[i].name + ";</title></item>";
    }
    // A set as large as the table shows every entity name is distinct, so each item tests a
    // different name.
    EXPECT_EQ(names.size(), htmlEntityCount);
    ScratchFolder scratch("parser");
    TRSSParser parser;
    ParseText(parser, xml + "</rss>");
    ASSERT_EQ(parser.ListedItems().Count(), static_cast<int>(htmlEntityCount));
    std::string wrong;
    for (std::size_t i = 0; i < htmlEntityCount; ++i) {
        const std::u16string character =
            ToXmlText(parser.ListedItems().Items(static_cast<int>(i)).Title);
        // Names that fail are collected rather than asserted one by one, so a single failure lists
        // all of them; an entry needing a surrogate pair would be reported here.
        if (character.size() != 1 || character[0] != htmlEntities[i].codePoint)
            wrong += std::string(" ") + htmlEntities[i].name;
    }
    EXPECT_EQ(wrong, "");
}

TEST(TRSSParser, UndeclaredEntityWithoutExternalDtdIsNotWellFormed)
{
    // Both fixtures must raise, with a message that names the undeclared entity and gives its
    // line.
    for (const char* file : {"undeclared-entity.xml", "standalone-entity.xml"}) {
        TRSSParser parser;
        const std::string message = MessageOf([&] { parser.ParseFile(Fixture(file)); });
        EXPECT_NE(message.find("eacute"), std::string::npos) << file << ": " << message;
        EXPECT_NE(message.find("line "), std::string::npos) << file << ": " << message;
    }
}

TEST(TRSSParser, ExternalEntitiesAreNeverRead)
{
    TRSSParser parser;
    parser.ParseFile(Fixture("external-entities.xml"));
    // The parse succeeds and the title holds only the file's literal text, so references to
    // external entities contribute nothing.
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{{"abcé", "http://example.org/1", ""}}));
}

TEST(TRSSParser, NothingIsFetchedOverTheNetwork)
{
    // The server answers any request with 200 and the body LEAKED, so a fetch would both show up
    // in Requests() and put LEAKED into the title.
    LoopbackServer server(
        [](const std::string&) { return LoopbackServer::Respond(200, "OK", "LEAKED"); });
    // The server is named three ways: as the external DTD, as an external general entity and as a
    // parameter entity that is then referenced.
    const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss SYSTEM \"" +
                            server.Url("/rss.dtd") + "\" [\n<!ENTITY remote SYSTEM \"" +
                            server.Url("/remote") + "\">\n<!ENTITY % pe SYSTEM \"" +
                            server.Url("/pe") + "\">\n%pe;\n]>\n" +
                            "<rss><item><title>a&remote;b&nbsp;</title></item></rss>";
    ScratchFolder scratch("parser");
    TRSSParser parser;
    ParseText(parser, xml);
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{{"ab\u00A0", "", ""}}));
    EXPECT_TRUE(server.Requests().empty());
}

namespace {

// A feed whose internal subset declares "big", of that many characters.
std::string FeedWithBigEntity(std::size_t characters, const std::string& item)
{
    // With 200000 characters referenced 1000 times, a full expansion would come to 200,000,000
    // characters.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n<!ENTITY big \"" +
           std::string(characters, 'x') + "\">\n]>\n<rss><channel>" + item + "</channel></rss>\n";
}

// A count of zero or less gives an empty string.
std::string Repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

// Each case hits one limit: 1,000,000 expanded characters, 256 expansions, or 67108864 bytes (64 ×
// 1024 × 1024) of memory. The three shorter expected strings are matched as substrings, since only
// find() is checked.
TEST(TRSSParser, EntityExpansionIsBoundedBySize)
{
    const struct {
        const char* name;
        std::string xml;
        const char* message;
    } cases[] = {
        {"nested entities", ReadFile(Fixture("entity-bomb.xml")),
         "The document's entities expand to more than 1000000 characters (line 16, column 22)"},
        {"nested empty entities", ReadFile(Fixture("entity-bomb-empty.xml")),
         "The document's entities need more than 256 expansions (line 16, column 22)"},
        {"nested entities in an attribute", ReadFile(Fixture("entity-bomb-attribute.xml")),
         "entity expansions"},
        {"a large entity referenced 1000 times",
         FeedWithBigEntity(200000, "<item><title>" + Repeated("&big;", 1000) + "</title></item>"),
         "The document's entities expand to more than 1640"},
        {"the same in an attribute",
         FeedWithBigEntity(200000,
                           "<item><title a=\"" + Repeated("&big;", 1000) + "\">t</title></item>"),
         "The document needs more than 67108864 bytes of memory"},
    };
    ScratchFolder scratch("parser");
    TRSSParser parser;
    for (const auto& c : cases) {
        // Reparsing rss10.rdf before each case means the threeItems check below proves that this
        // particular failure left the previous result intact.
        parser.ParseFile(Fixture("rss10.rdf"));
        const std::string message = MessageOf([&] { ParseText(parser, c.xml); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(EntriesOf(parser), threeItems) << c.name;
    }
    // The reader recovers from running out of its memory.
    parser.ParseFile(Fixture("rss091.xml"));
    EXPECT_EQ(parser.ListedItems().Count(), 2);
}

// More than 63,000 references, far past the 256 expansions that stop the nested empty entities,
// must still parse in full, so these one-character HTML entities are not limited the way nested
// entities are.
TEST(TRSSParser, OneCharacterEntitiesAreNoExpansionRisk)
{
    // RSS 0.91 naming its public DTD: 1,000 French items, 63,000 HTML entity references.
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                      "<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\"\n"
                      "  \"http://my.netscape.com/publish/formats/rss-0.91.dtd\">\n"
                      "<rss version=\"0.91\"><channel><title>Actualit&eacute;s</title>\n";
    const std::string title = "&Eacute;t&eacute; &agrave; Gen&egrave;ve&nbsp;: "
                              "d&eacute;j&agrave; l&rsquo;&eacute;cole";
    const std::string sentence = "L&rsquo;&eacute;t&eacute; fut tr&egrave;s chaud, "
                                 "d&eacute;j&agrave; &agrave; l&rsquo;a&eacute;roport. ";
    for (int i = 0; i < 1000; ++i) {
        xml += "<item><title>" + title + "</title><link>http://example.org/" + std::to_string(i) +
               "</link><description>" + Repeated(sentence, 6) + "</description></item>\n";
    }
    xml += "</channel></rss>\n";
    // These guards keep the generated document as large as the test intends if its strings are
    // ever edited.
    ASSERT_GE(xml.size(), 600000u);
    std::size_t references = 0;
    // Every '&' here begins an entity reference, since the links and fixed text contain none.
    for (std::size_t at = xml.find('&'); at != std::string::npos; at = xml.find('&', at + 1))
        ++references;
    ASSERT_GE(references, 63000u);

    ScratchFolder scratch("parser");
    TRSSParser parser;
    ParseText(parser, xml);
    ASSERT_EQ(parser.ListedItems().Count(), 1000);
    // The last item's title must be fully decoded, including the no-break space and the curly
    // apostrophe.
    EXPECT_EQ(parser.ListedItems().Items(999).Title, "Été à Genève\u00A0: déjà l’école");
    EXPECT_EQ(parser.ListedItems().Items(999).Link, "http://example.org/999");
}

namespace {

// Counts the bytes Xerces holds, to see whether documents are freed.
class CountingMemory : public xercesc::MemoryManager {
public:
    // Returning this also counts what Xerces allocates while raising exceptions.
    xercesc::MemoryManager* getExceptionMemoryManager() override { return this; }
    void* allocate(XMLSize_t size) override
    {
        // Each block carries a header of sizeof(std::max_align_t) bytes holding the requested
        // size, so the returned pointer keeps maximal alignment and deallocate can recover the
        // size. Where that header is 16 bytes, allocate(100) mallocs 116, stores 100, returns the
        // block plus 16 and adds 100 to live.
        auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
        if (!block)
            throw std::bad_alloc();
        *block = size;
        live += size;
        return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
    }
    void deallocate(void* p) override
    {
        // Freeing a null pointer is ignored, so live never reads a header that does not exist.
        if (!p)
            return;
        auto* block =
            reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
        live -= *block;
        std::free(block);
    }

    // Running total of requested bytes still allocated; header bytes are not included.
    std::size_t live = 0;
};

// Initialises Xerces with the counting memory first, so that the reader's nested
// initialisation uses it too.
class CountedXerces {
public:
    explicit CountedXerces(CountingMemory& memory)
    {
        // The memory manager goes in as the fourth argument, with the default locale and null for
        // the message-file path and panic handler; Terminate in the destructor pairs with this
        // call.
        xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale, nullptr,
                                              nullptr, &memory);
    }
    ~CountedXerces() { xercesc::XMLPlatformUtils::Terminate(); }
};

} // namespace

// The baseline is taken after two parses, so one replacement is already in it; fifty more must end
// at the same live count, meaning each parse releases the document it replaces.
TEST(TRSSParser, ReplacedDocumentsAreFreed)
{
    CountingMemory memory;
    CountedXerces xerces(memory);
    TRSSParser parser;
    parser.ParseFile(Fixture("rss10.rdf"));
    parser.ParseFile(Fixture("rss10.rdf"));
    const std::size_t afterTwo = memory.live;
    for (int i = 0; i < 50; ++i)
        parser.ParseFile(Fixture("rss10.rdf"));
    EXPECT_EQ(memory.live, afterTwo);
    EXPECT_EQ(EntriesOf(parser), threeItems);
}

// Walks through each failure path on a parser holding rss10.rdf, whose items must survive them
// all.
TEST(TRSSParser, FailuresAndWhatTheyLeave)
{
    ScratchFolder scratch("parser");
    TRSSParser parser;
    parser.ParseFile(Fixture("rss10.rdf"));

    // A null stream and an empty file name are refused before temp.rss is created, as the check
    // below shows.
    EXPECT_EQ(MessageOf([&] { parser.ParseStream(nullptr); }), "Cannot parse a nil stream");
    EXPECT_EQ(MessageOf([&] { parser.ParseFile(""); }), "Must have a valid filename");
    EXPECT_FALSE(fs::exists("temp.rss"));

    const std::string broken = MessageOf([&] { parser.ParseFile(Fixture("not-well-formed.xml")); });
    EXPECT_NE(broken.find("(line 4, column "), std::string::npos) << broken;

    // An empty stream still produces a zero-length temp.rss before the parse fails for lack of a
    // root.
    MemoryStream empty;
    EXPECT_EQ(MessageOf([&] { parser.ParseStream(&empty); }), "Root not found error.");
    EXPECT_TRUE(fs::exists("temp.rss"));
    EXPECT_EQ(fs::file_size("temp.rss"), 0u);

    EXPECT_NE(MessageOf([&] { parser.ParseFile("missing.xml"); }), "");
    EXPECT_EQ(EntriesOf(parser), threeItems);
}

// temp.rss is a symbolic link to target.txt; ParseStream must raise its cannot-create message for
// temp.rss, and target.txt must still read "keep".
TEST(TRSSParser, SymbolicLinkNamedTempRssIsNeverFollowed)
{
    ScratchFolder scratch("parser");
    {
        std::ofstream("target.txt") << "keep";
    }
    fs::create_symlink("target.txt", "temp.rss");
    TRSSParser parser;
    MemoryStream stream;
    stream.Write("<rss/>", 6);
    EXPECT_EQ(MessageOf([&] { parser.ParseStream(&stream); }),
              "ファイル temp.rss を作成できません");
    EXPECT_EQ(ReadFile("target.txt"), "keep");
}

// Text parsed into a parser that already holds items leaves only the new feed's items.
TEST(TRSSParser, SecondFeedReplacesTheFirst)
{
    ScratchFolder scratch("parser");
    TRSSParser parser;
    parser.ParseFile(Fixture("rss10.rdf"));
    ParseText(parser, "<rss><item><title>Only</title></item></rss>");
    EXPECT_EQ(EntriesOf(parser), (std::vector<Entry>{{"Only", "", ""}}));
}

TEST(TRSSParser, TempRssHoldsExactlyTheStreamBytes)
{
    ScratchFolder scratch("parser");
    const std::string bytes = ReadFile(Fixture("shift_jis.xml"));
    MemoryStream stream;
    stream.Write(bytes.data(), bytes.size());
    // Although the position is set to 10, temp.rss must hold every byte and the position must end
    // at the stream's size, so ParseStream copies from the start and reads to the end.
    stream.SetPosition(10);
    TRSSParser parser;
    parser.ParseStream(&stream);
    EXPECT_EQ(ReadFile("temp.rss"), bytes);
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(parser.ListedItems().Count(), 1);
}

// A new temp.rss gets 0600. When it already exists with 0777 (fs::perms::all), the parse leaves
// 0700 (owner_all): group and other bits are removed while the owner's execute bit stays.
TEST(TRSSParser, TempRssIsTheOwnersAlone)
{
    ScratchFolder scratch("parser");
    TRSSParser parser;
    const auto permissions = [] { return fs::status("temp.rss").permissions() & fs::perms::mask; };
    ParseText(parser, "<rss/>");
    EXPECT_EQ(permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // One that an earlier version left open to all
    fs::permissions("temp.rss", fs::perms::all);
    ParseText(parser, "<rss/>");
    EXPECT_EQ(permissions(), fs::perms::owner_all);
}

// Skipped when the shared feed folder is absent. Every file except README.md and SOURCES.tsv must
// either parse or raise an Exception with a non-empty message, and at least one must parse, so an
// emptied folder does not pass unnoticed.
TEST(TRSSParser, EveryRealWorldFeedParsesOrRaises)
{
    if (!fs::is_directory(OMBREL_SHARED_FEEDS))
        GTEST_SKIP() << "needs the real-world feeds in " << OMBREL_SHARED_FEEDS;
    int parsed = 0;
    for (const auto& entry : fs::directory_iterator(OMBREL_SHARED_FEEDS)) {
        const std::string name = entry.path().filename().string();
        if (name == "README.md" || name == "SOURCES.tsv")
            continue;
        TRSSParser parser;
        try {
            parser.ParseFile(entry.path().string());
            ++parsed;
        } catch (const Exception& e) {
            EXPECT_NE(e.Message, "") << name;
        }
    }
    EXPECT_GT(parsed, 0);
}
