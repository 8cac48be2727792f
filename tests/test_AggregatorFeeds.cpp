// Reading upstream feeds into plain headlines, merging them and writing the reader's document.
#include "DateText.h"
#include "Exception.h"
#include "FeedReading.h"
#include "FeedTree.h"
#include "FeedWriting.h"
#include "FileText.h"
#include "HtmlText.h"
#include "RSSParserUnit.h"
#include "ScratchFolder.h"
#include "Stream.h"
#include "Text.h"
#include "Url.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Returns the raw bytes of a file in the aggregator subfolder of the test data folder named by
// OMBREL_TEST_DATA. Tests get the bytes exactly as ReadFile gives them, with no decoding step in
// between.
std::string Fixture(const std::string& name)
{
    return ReadFile(fs::path(OMBREL_TEST_DATA) / "aggregator" / name);
}

// What the reader's own parser makes of a document.
std::vector<Headline> AsTheReaderReadsIt(const std::string& document)
{
    // The scratch folder is named for this helper and lives until the function returns, so it
    // lasts through the whole parse below.
    ScratchFolder folder("aggregator-feeds");
    TRSSParser parser;
    MemoryStream stream;
    // The document is copied into a memory stream and parsed with the reader's own TRSSParser. An
    // Exception thrown by ParseStream reaches the caller, and SharedFeedsRoundTrip catches it to
    // learn whether the reader accepts a file.
    stream.Write(document.data(), document.size());
    parser.ParseStream(&stream);
    std::vector<Headline> read;
    for (int i = 0; i < parser.ListedItems().Count(); ++i) {
        const TRSSListedItem& item = parser.ListedItems().Items(i);
        // Only title, link and description come from each listed item. The date is nullopt,
        // sharedLink is false and the guid is empty, so these headlines can only be compared on
        // their three text fields.
        read.push_back({item.Title, item.Link, item.Description, std::nullopt, false, {}});
    }
    return read;
}

// Compares two headline lists in order, on title, link and description only. Date, sharedLink and
// guid are ignored, so a list read back through the reader can match one produced by ReadFeed.
void ExpectSameText(const Headlines& expected, const Headlines& actual)
{
    // ASSERT_EQ ends the helper when the counts differ, so the loop below never indexes past the
    // shorter list.
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Each expectation streams the index, so a failure names the headline that differs.
        EXPECT_EQ(expected[i].title, actual[i].title) << i;
        EXPECT_EQ(expected[i].link, actual[i].link) << i;
        EXPECT_EQ(expected[i].description, actual[i].description) << i;
    }
}

// A document whose tree needs more memory than a parse may take.
// Small, but every element takes long attribute values from the document type.
std::string MemoryHog()
{
    // The document type gives element i four attributes, a to d, each with a 1000-character
    // default. Every one of the 40000 empty <i/> elements then carries all four. That is 4 × 1000
    // × 40000 = 160 million characters of attribute text, from a document of only about 164
    // thousand bytes (160000 for the elements plus the declaration).
    const std::string value(1000, 'x');
    std::string document = "<!DOCTYPE rss [<!ATTLIST i";
    for (const char* name : {"a", "b", "c", "d"})
        document += std::string(" ") + name + " CDATA '" + value + "'";
    document += ">]><rss>";
    for (int i = 0; i < 40000; ++i)
        document += "<i/>";
    return document + "</rss>";
}

// Whether the strict reader alone takes the document.
void ReadXmlStreamOnly(const std::string& document)
{
    // The FeedTree is built with the document's byte length. ReadXmlStream throws for anything it
    // refuses, and RepairsWhatABrowserWouldShow relies on that to show each case needs repair.
    FeedTree tree(document.size());
    ReadXmlStream(document, tree);
}

Headline Dated(const std::string& link, std::optional<std::int64_t> date)
{
    // The title and link both come from link, for example Dated("a", 9) gives title "title of a".
    // The merging tests use the link as identity and the date, or its absence, for order.
    return Headline{"title of " + link, link, "", date, false, {}};
}

} // namespace

TEST(PlainText, HtmlBecomesText)
{
    // Markup is dropped while text and spacing survive. <br> becomes a space, but inline tags join
    // words, so "in<i>line</i>d" gives "inlined". Script, style and comment bodies vanish, even
    // with '<' inside. Unknown or malformed references such as "&unknown;" and "&#xZZ;" stay
    // literal, as do a bare '<' and '&'. &#1; becomes a space and &#0; becomes U+FFFD. A lone
    // invalid UTF-8 byte becomes U+FFFD, while control characters, NEL, U+2028 and no-break space
    // become spaces. Outer white space is trimmed and inner runs collapse, but the ideographic
    // space is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Hello <b>bold</b> world</p>", "Hello bold world"},
        {"one<br>two<br/>three", "one two three"},
        {"in<i>line</i>d", "inlined"},
        {"a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#x27; &eacute;&nbsp;f",
         "a & b <c> \"d\" 'e' é f"},
        {"x <script>if (a < b) alert('<p>');</script> y", "x y"},
        {"<style type=\"text/css\">p { color: red }</style>text", "text"},
        {"before<!-- a <p> comment -->after", "beforeafter"},
        {"<a title=\"a>b\" href=\"#\">link</a>", "link"},
        {"  lots \n\t of\r\n   space  ", "lots of space"},
        {"5 < 6 and 7 > 3", "5 < 6 and 7 > 3"},
        {"AT&T &unknown; &#xZZ; &", "AT&T &unknown; &#xZZ; &"},
        {"ctrl&#1;char&#0;s", "ctrl char\xEF\xBF\xBDs"},
        {"not&#xFFFF;xml", "not xml"},
        {"unfinished <a href=", "unfinished"},
        {"全角　スペース", "全角　スペース"},
        {"bad \xC3 byte\x01" "end\xC2\x85x", "bad \xEF\xBF\xBD byte end x"},
        {"\xE2\x80\xA8 ends \xC2\xA0", "ends"},
        {"\xFF\xFEx \xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBDx \xEF\xBF\xBD"},
    };
    // Each case streams its input, so a failure shows which HTML gave the wrong text. EXPECT_EQ
    // keeps the loop running through the remaining cases.
    for (const auto& [html, text] : cases)
        EXPECT_EQ(text, HtmlToPlainText(html)) << html;
}

// A title keeps every '<' that starts no tag of HTML.
TEST(PlainText, TitlesKeepTheirText)
{
    // These cases fix which angle brackets count as markup in a title. Type parameters,
    // comparisons and a trailing "<b" stay. Prose that names a tag ("<script>", "<iframe>", "<p>
    // vs <div>", a DOCTYPE) stays whole. Paired tags, <br/>, a tag with attributes, an opening <b>
    // and a script with its closing tag and body are removed.
    const std::pair<const char*, const char*> cases[] = {
        {"Vector<int> in C++", "Vector<int> in C++"},
        {"if a <b then", "if a <b then"},
        {"std::map<K, V>", "std::map<K, V>"},
        {"Fish &amp; Chips <b>today</b>", "Fish & Chips today"},
        {"<i>Italic</i> news<br/>here", "Italic news here"},
        {"<b>x</b> <int <i>y</i>", "x <int y"},
        {"<b>x</b> y <b", "x y <b"},
        {"Use <!DOCTYPE html> at the top", "Use <!DOCTYPE html> at the top"},
        {"Why the <script> tag blocks page rendering", "Why the <script> tag blocks page rendering"},
        {"Chrome to block <iframe> embeds", "Chrome to block <iframe> embeds"},
        {"<p> vs <div>: which one?", "<p> vs <div>: which one?"},
        {"<p>Closed</p> paragraph", "Closed paragraph"},
        {"A <span>b</span> <img src=\"x.png\"> c", "A b c"},
        {"<b>Breaking: unclosed", "Breaking: unclosed"},
        {"<script>alert(1)</script>News", "News"},
    };
    for (const auto& [title, text] : cases)
        EXPECT_EQ(text, TitleToPlainText(title)) << title;
}

TEST(PlainText, AbbreviateCountsCharacters)
{
    // A text exactly at the limit comes back whole, with no ellipsis added.
    EXPECT_EQ("short", Abbreviate("short", 5));
    // The limit counts characters, not bytes. "日本語です" is five characters (fifteen UTF-8 bytes),
    // and a limit of 3 yields two characters plus the ellipsis, which takes the third place.
    EXPECT_EQ("日本…", Abbreviate("日本語です", 3));
}

TEST(PlainText, FeedDates)
{
    // Results are seconds since the Unix epoch. "10:00:00 +0200" is 08:00 UTC, so 1714644000 −
    // 7200 = 1714636800. "10:00 EDT" is 14:00 UTC, so 1714644000 + 14400 = 1714658400. Named zones
    // and single military letters apply their offsets: 11:00 A, 22:00 M, 09:00 N and 22:00 Y the
    // day before all land on 10:00 UTC. The unknown "XYZ" counts as UTC. A date alone means
    // midnight UTC, 36000 seconds before 10:00. Fields out of range yield nullopt instead of
    // rolling over into the next day or month.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"Thu, 02 May 2024 10:00:00 GMT", 1714644000},
        {"Thu, 02 May 2024 10:00:00 +0200", 1714636800},
        {"2 May 2024 10:00 EDT", 1714658400},
        {"Thu, 02 May 24 10:00:00 Z", 1714644000},
        {"Thursday, 02-May-24 10:00:00 GMT", 1714644000},
        {"Thu May  2 10:00:00 2024", 1714644000},
        // Zones by name, and offsets in the shapes feeds write them.
        {"Thu, 02 May 2024 19:00:00 JST", 1714644000},
        {"Thu, 02 May 2024 12:00:00 CEST", 1714644000},
        {"Thu, 02 May 2024 05:00:00 est", 1714644000},
        {"Thu, 02 May 2024 19:00:00 GMT+0900", 1714644000},
        {"Thu, 02 May 2024 19:00:00 UTC+9", 1714644000},
        {"Thu, 02 May 2024 19:00:00 +09", 1714644000},
        {"Thu, 02 May 2024 19:00:00 +9:00", 1714644000},
        {"Thu, 02 May 2024 19:00:00 +0900 (JST)", 1714644000},
        {"Thu, 02 May 2024 10:00:00 XYZ", 1714644000},
        {"Thu, 02 May 2024 19:00:00 KST", 1714644000},
        {"Thu, 02 May 2024 20:00:00 AEST", 1714644000},
        {"Thu, 02 May 2024 13:00:00 MSK", 1714644000},
        {"Thu, 02 May 2024 15:30:00 IST", 1714644000},
        {"Thu, 02 May 2024 11:00:00 A", 1714644000},
        {"Thu, 02 May 2024 22:00:00 M", 1714644000},
        {"Thu, 02 May 2024 09:00:00 N", 1714644000},
        {"Wed, 01 May 2024 22:00:00 Y", 1714644000},
        {"2024-05-02T10:00:00Z", 1714644000},
        {"2024-05-02T19:00:00+09:00", 1714644000},
        {"2024-05-02T19:00:00+09", 1714644000},
        {"2024-05-02T19:00:00+0900", 1714644000},
        {"2024-05-02T10:00:00.123-00:00", 1714644000},
        {"20240502T100000Z", 1714644000},
        {"20240502T1900+0900", 1714644000},
        {"20240502", 1714608000},
        {"2024-05-02", 1714608000},
        {"2024-02-29", 1709164800},
        {" 1970-01-01T00:00:00Z ", 0},
        // Times that never were.
        {"Fri, 30 Feb 2024 10:00:00 GMT", std::nullopt},
        {"31 Jun 2024 10:00:00 GMT", std::nullopt},
        {"Thu, 02 May 2024 24:30:00 GMT", std::nullopt},
        {"Thu, 02 May 2024 10:60:00 GMT", std::nullopt},
        {"Thu, 02 May 2024 10:00:00 +2400", std::nullopt},
        {"2023-02-29T10:00:00Z", std::nullopt},
        {"2024-05-02T24:30:00Z", std::nullopt},
        {"20240532T100000Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-13-02T10:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    // Each case streams its text, so a failure names the date string that was read wrongly.
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(seconds, ParseFeedDate(text)) << text;
    // FormatUtc writes seconds back out as text, the reverse of the first GMT case.
    EXPECT_EQ("2024-05-02 10:00:00 UTC", FormatUtc(1714644000));
    // ParseRetryAfter accepts either a number of seconds or an HTTP date. For a date, the second
    // argument is now: 10:01:00 against now 1714644000 (10:00:00) gives 60. Text that is neither a
    // number nor a date gives nullopt.
    EXPECT_EQ(120, ParseRetryAfter("120", 0));
    EXPECT_EQ(60, ParseRetryAfter("Thu, 02 May 2024 10:01:00 GMT", 1714644000));
    EXPECT_EQ(std::nullopt, ParseRetryAfter("soon", 0));
}

TEST(FeedReading, ResolvesLinks)
{
    // The base ends in a file name and a query, so each case shows what a reference replaces. "2"
    // replaces the last segment, "?y" replaces only the query, "#top" only adds a fragment, and an
    // empty reference keeps the base whole. "//cdn.org/a" takes the base's http scheme.
    const std::string base = "http://example.org/news/feed.xml?x=1";
    const std::pair<const char*, const char*> cases[] = {
        {"https://other.org/a", "https://other.org/a"},
        {"//cdn.org/a", "http://cdn.org/a"},
        {"/a", "http://example.org/a"},
        {"2", "http://example.org/news/2"},
        {"?y", "http://example.org/news/feed.xml?y"},
        {"#top", "http://example.org/news/feed.xml?x=1#top"},
        {"", "http://example.org/news/feed.xml?x=1"},
        // Dot segments go, so that equal links compare equal.
        {"../a", "http://example.org/a"},
        {"./a/./b/../c", "http://example.org/news/a/c"},
        {"../../../a", "http://example.org/a"},
        {"..", "http://example.org/"},
        {"http://other.org/x/../y/./z", "http://other.org/y/z"},
        {"/a/b/..", "http://example.org/a/"},
        {"a/..?q", "http://example.org/news/?q"},
    };
    // The dot-segment cases show that ".." never climbs above the root ("../../../a" stays at /a).
    // A trailing ".." leaves a directory with its slash, and the same removal applies to absolute
    // targets.
    for (const auto& [target, resolved] : cases)
        EXPECT_EQ(resolved, ResolveUrl(base, target)) << target;
    // A base with no path acts as "/", so "a" joins directly after the host.
    EXPECT_EQ("http://example.org/a", ResolveUrl("http://example.org", "a"));
    // The empty segment in "//b" is kept, "a/../c" is reduced to "c", and the base's query and
    // fragment both give way to "?q".
    EXPECT_EQ("http://example.org//b/c?q", ResolveUrl("http://example.org//b/a/../c?p#f", "?q"));
    // UrlScheme lowercases the scheme. The next two cases show that a scheme must begin with a
    // letter, and that a colon after a slash does not mark a scheme.
    EXPECT_EQ("https", UrlScheme("HTTPS://example.org/"));
    EXPECT_EQ("", UrlScheme("1http://example.org/"));
    EXPECT_EQ("", UrlScheme("/a:b"));
}

TEST(FeedReading, Atom)
{
    // The feed URL is the base for relative links. read[0] keeps "<b>" as literal text, and an
    // absent date is nullopt, so EXPECT_FALSE on read[2].date tests for absence, not for zero.
    const Headlines read = ReadFeed(Fixture("atom.xml"), "http://example.org/feed.atom");
    ASSERT_EQ(3u, read.size());
    EXPECT_EQ("Plain <b> stays", read[0].title);
    EXPECT_EQ("http://example.org/2024/first", read[0].link);
    EXPECT_EQ("Summary & more", read[0].description);
    EXPECT_EQ(1714609800, read[0].date);
    EXPECT_EQ("Markup in the title", read[1].title);
    EXPECT_EQ("http://example.org/2024/second", read[1].link);
    EXPECT_EQ("Inline XHTML", read[1].description);
    EXPECT_EQ(1714550400, read[1].date);
    // No title: the summary stands in; no link: the feed's page, never merged away.
    EXPECT_EQ("Only a summary and no link", read[2].title);
    EXPECT_EQ("http://example.org/", read[2].link);
    EXPECT_TRUE(read[2].sharedLink);
    EXPECT_FALSE(read[2].date);
}

TEST(FeedReading, Rss20WithMarkup)
{
    // Relative links resolve against ".../news/rss" into ".../news/N". read[1] shows the
    // description taken from encoded content when it is the only text, and read[2] keeps its https
    // scheme.
    const Headlines read = ReadFeed(Fixture("rss20-markup.xml"), "http://example.org/news/rss");
    ASSERT_EQ(3u, read.size());
    EXPECT_EQ("Fish & Chips today", read[0].title);
    EXPECT_EQ("http://example.org/news/1", read[0].link);
    EXPECT_EQ("First line second line", read[0].description);
    EXPECT_EQ(1714636800, read[0].date);
    EXPECT_EQ("http://example.org/news/2", read[1].link);
    EXPECT_EQ("Only encoded content", read[1].description);
    EXPECT_EQ(1714694400, read[1].date);
    EXPECT_EQ("https://example.org/news/3", read[2].link);
}

// Every shape and encoding the reader reads arrives as the reader itself would list it.
TEST(FeedReading, EncodingsAsTheReaderReadsThem)
{
    // These fixtures sit in the test data root, not the aggregator subfolder. The expected list is
    // what the reader's parser lists, passed through HtmlToPlainText, because ReadFeed delivers
    // plain text.
    for (const char* name : {"euc-jp.xml", "shift_jis.xml", "iso-8859-1.xml", "utf-16.xml",
                             "utf-8-bom.xml", "rss091.xml", "rss10.rdf"}) {
        const std::string bytes = ReadFile(fs::path(OMBREL_TEST_DATA) / name);
        Headlines expected = AsTheReaderReadsIt(bytes);
        for (Headline& headline : expected) {
            headline.title = HtmlToPlainText(headline.title);
            headline.description = HtmlToPlainText(headline.description);
        }
        SCOPED_TRACE(name);
        const Headlines read = ReadFeed(bytes, "http://example.org/feed");
        ExpectSameText(expected, read);
        // The round trip writes the headlines with RdfDocument and parses them again with the
        // reader. Here read is the expected side, so nothing may be lost on the way out.
        ExpectSameText(read, AsTheReaderReadsIt(RdfDocument("Test", "http://h/", read)));
    }
}

// A document in another encoding is converted a piece at a time: nothing is lost where the
// pieces meet.
TEST(FeedReading, LongDocumentsInOtherEncodings)
{
    // Every one of the 2000 items carries one 0xE9 byte. A byte lost or split where two pieces of
    // the conversion meet would break "café" in that item, and the loop below names its index.
    std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel>";
    for (int i = 0; i < 2000; ++i)
        latin1 += "<item><title>caf\xE9 " + std::to_string(i) + "</title><link>http://e.org/" +
                  std::to_string(i) + "</link></item>";
    latin1 += "</channel></rss>";
    const Headlines read = ReadFeed(latin1, "http://example.org/feed");
    ASSERT_EQ(2000u, read.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ("café " + std::to_string(i), read[i].title);
}

// The real-world feeds: every one the reader reads arrives as the reader lists it; those it
// cannot read (broken ones, an HTML page) fail with a message.
TEST(FeedReading, SharedFeedsRoundTrip)
{
    // The real-world feeds are optional. Without their folder, GTEST_SKIP reports the test as
    // skipped, not failed.
    if (!fs::is_directory(OMBREL_SHARED_FEEDS))
        GTEST_SKIP() << "needs the real-world feeds in " << OMBREL_SHARED_FEEDS;
    int feeds = 0, refused = 0;
    for (const auto& entry : fs::directory_iterator(OMBREL_SHARED_FEEDS)) {
        const std::string name = entry.path().filename().string();
        // These two files sit beside the feeds but are listings, not feeds.
        if (name == "README.md" || name == "SOURCES.tsv")
            continue;
        SCOPED_TRACE(name);
        const std::string bytes = ReadFile(entry.path());
        // ReadFeed may refuse only what the reader's own parser refuses too, and then only with a
        // non-empty message. Documents the reader rejects but ReadFeed reads are allowed.
        bool readerReadsIt = true;
        try {
            AsTheReaderReadsIt(bytes);
        } catch (const Exception&) {
            readerReadsIt = false;
        }
        Headlines read;
        try {
            read = ReadFeed(bytes, "http://example.org/" + name);
        } catch (const Exception& e) {
            EXPECT_FALSE(readerReadsIt) << e.Message;
            EXPECT_FALSE(e.Message.empty());
            ++refused;
            continue;
        }
        ++feeds;
        // Each headline needs a non-empty title, a link starting with "http" (rfind at position 0
        // is a prefix test), and a title whose white space is already collapsed.
        for (const Headline& headline : read) {
            EXPECT_FALSE(headline.title.empty());
            EXPECT_EQ(0u, headline.link.rfind("http", 0)) << headline.link;
            EXPECT_EQ(headline.title, CollapseWhiteSpace(headline.title));
        }
        ExpectSameText(read, AsTheReaderReadsIt(RdfDocument("Test", "http://h/", read)));
    }
    // The thresholds catch a change that makes ReadFeed refuse many feeds, even when each refusal
    // on its own passes the check above.
    EXPECT_GT(feeds, 30);
    EXPECT_LT(refused, 6);
}

TEST(FeedReading, PagesToldFromFeedsByWhatComesFirst)
{
    // Only what comes first decides. A byte-order mark, line breaks and comments are skipped, tag
    // names match in any case, an XHTML document type after an XML declaration counts, and so does
    // a bare <head>. "<html>" inside CDATA, a comment, an entity value or after plain text does
    // not count, and "<htmlfeed/>" is a different name.
    const std::pair<const char*, bool> cases[] = {
        {"<!DOCTYPE html><html><head>", true},
        {"\xEF\xBB\xBF\r\n<!-- generated --><HTML lang=ja>", true},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html xmlns=\"x\">",
         true},
        {"<head><title>sloppy</title>", true},
        {"<rss><channel><description><![CDATA[<html><body>]]></description>", false},
        {"<?xml version=\"1.0\"?><!-- <html> --><feed>", false},
        {"<!DOCTYPE rss [<!ENTITY html \"<html>\">]><rss>", false},
        {"<htmlfeed/>", false},
        {"plain text <html>", false},
    };
    for (const auto& [bytes, page] : cases)
        EXPECT_EQ(page, IsHtmlPage(bytes)) << bytes;
}

TEST(FeedReading, BadDocumentsSayWhy)
{
    // Each document must throw an Exception whose Message contains the phrase. Only containment is
    // checked, so a message may carry more detail.
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty document"},
        {Fixture("html-page.html"), "HTML page"},
        {"<html><body>not xhtml</body></html>", "HTML page"},
        {"just some words", "not a well-formed feed"},
        {"<catalog><book>unclosed", "not a well-formed feed"},
        {"<?xml version=\"1.0\"?><catalog><book/></catalog>", "root element is <catalog>"},
        {ReadFile(fs::path(OMBREL_TEST_DATA) / "entity-bomb.xml"), "entities expand it"},
    };
    for (const auto& [bytes, message] : cases) {
        try {
            ReadFeed(bytes, "http://example.org/feed");
            // ADD_FAILURE records the failure without leaving, so the remaining cases still run.
            ADD_FAILURE() << "no failure for " << message;
        } catch (const Exception& e) {
            EXPECT_NE(std::string::npos, e.Message.find(message)) << e.Message;
        }
    }
    // Running out of the memory a parse may take is no fault of the encoding.
    try {
        // The document is all ASCII, so giving ISO-8859-1 as the reply's charset leaves nothing
        // wrong with its bytes. The error must be about the memory limit, and its message must not
        // mention encoding.
        ReadFeed(MemoryHog(), "http://example.org/feed", "ISO-8859-1");
        ADD_FAILURE() << "no failure for a document that needs too much memory";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string::npos, e.Message.find("encoding")) << e.Message;
    }
}

// An empty firstDescription and a nullopt firstDate mean "not checked". A case cannot use them to
// assert an empty description or a missing date.
struct ReadCase {
    const char* what;
    std::string document;
    std::vector<std::pair<std::string, std::string>> titlesAndLinks;
    std::string firstDescription = {};
    std::optional<std::int64_t> firstDate = {};
};

// What the upstream wrote, as the reader means it: every link absolute and a web page, and
// every document served from it one the reader reads.
TEST(FeedReading, TextAndLinksAsWritten)
{
    const std::string rss = "<rss><channel><link>/home</link>";
    const std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\"";
    // "&amp;lt;" is text that reads "&lt;", so it becomes a literal '<' in "Vector<int>", while
    // "&lt;b&gt;" is a tag and goes. javascript:, mailto: and data: links, and a guid with no
    // scheme, take the channel link. In links, control characters are percent-encoded as UTF-8:
    // U+009F becomes %C2%9F and DEL becomes %7F. A leading NEL and tab are dropped, the newline is
    // dropped, and the trailing no-break space is trimmed, while U+009F in a title becomes a
    // space.
    const ReadCase cases[] = {
        {"blank lines before the declaration",
         "\r\n\n  <?xml version=\"1.0\"?>" + rss +
             "<item><title>a</title><link>1</link></item></channel></rss>",
         {{"a", "http://example.org/news/1"}}},
        {"white space after a byte-order mark",
         "\xEF\xBB\xBF\n<?xml version=\"1.0\" encoding=\"utf-8\"?>" + rss +
             "<item><title>\xC3\xA9</title><link>1</link></item></channel></rss>",
         {{"\xC3\xA9", "http://example.org/news/1"}}},
        {"literal less-than signs in titles",
         rss + "<item><title>Vector&amp;lt;int&amp;gt; "
               "&lt;b&gt;now&lt;/b&gt;</title><link>1</link></item>"
               "<item><title>if a &lt;b</title><link>2</link></item></channel></rss>",
         {{"Vector<int> now", "http://example.org/news/1"},
          {"if a <b", "http://example.org/news/2"}}},
        {"links that are no web pages fall back to the channel's",
         rss + "<item><title>j</title><link>javascript:alert(1)</link></item>"
               "<item><title>m</title><link>mailto:a@example.org</link></item>"
               "<item><title>g</title><link> </link><guid>data:text/html,x</guid></item>"
               "</channel></rss>",
         {{"j", "http://example.org/home"},
          {"m", "http://example.org/home"},
          {"g", "http://example.org/home"}}},
        {"schemes in capitals",
         rss + "<item><title>c</title><link>HTTPS://example.org/a</link></item>"
               "<item><title>g</title><guid>Http://example.org/b</guid></item>"
               "<item><title>n</title><guid>12345</guid></item></channel></rss>",
         {{"c", "https://example.org/a"},
          {"g", "http://example.org/b"},
          {"n", "http://example.org/home"}}},
        {"control characters in links",
         "<?xml version=\"1.1\"?><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns=\"http://purl.org/rss/1.0/\"><item rdf:about=\"http://e.org/a&#x9F;b\">"
         "<title>t&#x9F;u</title></item>"
         "<item><title>x</title><link>&#x85;\thttp://e.org/c\nd&#x7F;e&#xA0;</link></item></"
         "rdf:RDF>",
         {{"t u", "http://e.org/a%C2%9Fb"}, {"x", "http://e.org/cd%7Fe"}}},
        {"xml:base of the feed, the entry and the link",
         atom + " xml:base=\"http://base.example/blog/\"><link href=\"index.html\"/>"
                "<entry><title>a</title><link href=\"one\"/></entry>"
                "<entry xml:base=\"2024/\"><title>b</title><link href=\"../two\"/></entry>"
                "<entry xml:base=\"http://other.example/x/\"><title>c</title>"
                "<link href=\"three\" xml:base=\"y/\"/></entry>"
                "<entry><title>d</title><link href=\"javascript:void(0)\"/></entry></feed>",
         {{"a", "http://base.example/blog/one"},
          {"b", "http://base.example/blog/two"},
          {"c", "http://other.example/x/y/three"},
          {"d", "http://base.example/blog/index.html"}}},
        {"words of XHTML content stay apart",
         atom + "><entry><title type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">"
                "A <em>b</em>c</div></title><link href=\"/1\"/>"
                "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>Para "
                "one.</p><p>Para two.</p><ul><li>x</li><li>y<script>z</script></li></ul></div>"
                "</content></entry></feed>",
         {{"A bc", "http://example.org/1"}},
         "Para one. Para two. x y"},
        {"the content module's items are no headlines",
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns=\"http://purl.org/rss/1.0/\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><item "
         "rdf:about=\"http://e.org/1\"><title>t</title><content:items><rdf:Bag><rdf:li>"
         "<content:item><content:format rdf:resource=\"http://www.w3.org/1999/xhtml\"/>"
         "<rdf:value>&lt;p&gt;x&lt;/p&gt;</rdf:value></content:item></rdf:li></rdf:Bag>"
         "</content:items></item></rdf:RDF>",
         {{"t", "http://e.org/1"}}},
        {"an Atom link in RSS",
         "<rss xmlns:a10=\"http://www.w3.org/2005/Atom\"><channel><item><title>a</title>"
         "<a10:link rel=\"self\" href=\"http://e.org/self\"/>"
         "<a10:link href=\"http://e.org/a\"/></item></channel></rss>",
         {{"a", "http://e.org/a"}}},
        {"Atom 0.3: escaped and HTML titles, its own dates",
         "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><entry>"
         "<title mode=\"escaped\" type=\"text/html\">&lt;b&gt;Bold&lt;/b&gt; &amp;amp; "
         "more</title><link rel=\"alternate\" type=\"text/html\" href=\"http://e.org/1\"/>"
         "<issued>2004-01-02T00:00:00Z</issued><modified>2004-01-03T00:00:00Z</modified>"
         "</entry><entry><title type=\"text/html\">a &lt;i&gt;b&lt;/i&gt;</title>"
         "<link href=\"http://e.org/2\"/><created>2004-01-01T00:00:00Z</created></entry>"
         "</feed>",
         {{"Bold & more", "http://e.org/1"}, {"a b", "http://e.org/2"}},
         "",
         1073088000},
    };
    // xml:base stacks: the feed's blog/ plus the entry's 2024/, then "../two", gives blog/two. An
    // Atom link with rel="self" is skipped, and nested content:item elements are no headlines. In
    // the Atom 0.3 case the first date 1073088000 is 2004-01-03, the <modified> time rather than
    // <issued>.
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Headlines read = ReadFeed(c.document, "http://example.org/news/feed");
        std::vector<std::pair<std::string, std::string>> titlesAndLinks;
        for (const Headline& headline : read)
            titlesAndLinks.emplace_back(headline.title, headline.link);
        EXPECT_EQ(c.titlesAndLinks, titlesAndLinks);
        // Both checks run only when the case sets a value and something was read, so a case with
        // no headlines fails only on the titles-and-links comparison.
        if (!c.firstDescription.empty() && !read.empty()) {
            EXPECT_EQ(c.firstDescription, read[0].description);
        }
        if (c.firstDate && !read.empty()) {
            EXPECT_EQ(c.firstDate, read[0].date);
        }
        // Every case must also survive being written and read back by the reader.
        ExpectSameText(read, AsTheReaderReadsIt(RdfDocument("Test", "http://h/", read)));
    }
}

// Whatever a headline holds, the document served from it is one the reader reads.
TEST(Writing, TheReaderReadsWhateverAHeadlineHolds)
{
    // Control characters, the noncharacter U+FFFF, a lone 0xC3 and control characters in the
    // channel name and address all go into RdfDocument. The reader must still parse the result,
    // and the lone byte comes back as U+FFFD.
    const Headlines headlines = {
        {"ctrl\x01\x1F\x7F \xEF\xBF\xBF", "http://e.org/\x02", "bad \xC3 utf-8", std::nullopt,
         false, {}},
    };
    const auto read = AsTheReaderReadsIt(RdfDocument("Name\x01", "http://h/\x03", headlines));
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ("bad \xEF\xBF\xBD utf-8", read[0].description);
}

TEST(FeedReading, NothingReadFromOutside)
{
    // The fixture's document type points its entities outside the document. The headline is still
    // read, and its title must not contain "secret".
    const Headlines read =
        ReadFeed(ReadFile(fs::path(OMBREL_TEST_DATA) / "external-entities.xml"), "http://e.org/");
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ(std::string::npos, read[0].title.find("secret"));
}

// A document without, or with a false, encoding declaration reads in the charset of the reply.
TEST(FeedReading, CharsetOfTheReplyRescuesTheDeclaration)
{
    for (const char* name : {"undeclared-latin1.xml", "misdeclared-latin1.xml"}) {
        // Neither fixture carries a true encoding declaration. The reply's charset ISO-8859-1 must
        // decode both to the same "Café crème".
        const Headlines read = ReadFeed(Fixture(name), "http://e.org/", "ISO-8859-1");
        ASSERT_EQ(1u, read.size()) << name;
        EXPECT_EQ("Café crème", read[0].title);
    }
}

// A feed that lists its oldest first is served newest first too, before the cut.
TEST(Merging, OneUpstreamIsSortedToo)
{
    // Dates 1, 3, none, 9 and 2 sort to 9 (a), 3 (b), 2 (d), 1 (a), then the undated c. The limit
    // 3 keeps the first three, so the second "a" is cut by the limit, not dropped as a duplicate
    // within one upstream.
    const Headlines upstream = {Dated("a", 1), Dated("b", 3), Dated("c", std::nullopt),
                                Dated("a", 9), Dated("d", 2)};
    const Headlines merged = MergeHeadlines({&upstream}, 3);
    ASSERT_EQ(3u, merged.size());
    EXPECT_EQ(9, merged[0].date);
    EXPECT_EQ("b", merged[1].link);
    EXPECT_EQ("d", merged[2].link);
}

TEST(Merging, SeveralMergeNewestFirst)
{
    // The newest come first. b at 30 from the first upstream leads d at 30 from the second. The
    // second's b at 5 has the same link and title as the first's b, so it is dropped. Undated
    // headlines follow in upstream order: u1, u2, then both "page" entries.
    const Headlines first = {Dated("a", 10), Dated("u1", std::nullopt), Dated("b", 30)};
    const Headlines second = {Dated("u2", std::nullopt), Dated("c", 20), Dated("b", 5),
                              Dated("d", 30)};
    Headline shared = Dated("page", std::nullopt);
    shared.sharedLink = true;
    const Headlines third = {shared, shared};
    std::vector<std::string> links;
    for (const Headline& headline : MergeHeadlines({&first, &second, &third}, 50))
        links.push_back(headline.link);
    EXPECT_EQ((std::vector<std::string>{"b", "d", "c", "a", "u1", "u2", "page", "page"}), links);
    // The limit applies after merging, so two upstreams with seven headlines between them give
    // exactly 2.
    EXPECT_EQ(2u, MergeHeadlines({&first, &second}, 2).size());
}

// One feed's items are all its own, however alike; another feed of the name drops what the
// first carries already.
TEST(Merging, DuplicatesOnlyAcrossUpstreams)
{
    // Within one feed, equal links, equal titles or equal guids never merge. Across feeds, the
    // same link and title, or the same guid, drops the later copy, while the same link under
    // another title keeps both. In the last case the second feed's copy goes, and the first feed's
    // two stay.
    const auto item = [](const std::string& title, const std::string& link, const std::string& guid) {
        return Headline{title, link, "", std::nullopt, false, guid};
    };
    struct Case {
        const char* shape;
        Headlines first, second;
        std::size_t served;
    } cases[] = {
        {"one feed, one link", {item("a", "http://e/1", ""), item("b", "http://e/1", "")}, {}, 2},
        {"one feed, one link and title",
         {item("a", "http://e/1", ""), item("a", "http://e/1", "")}, {}, 2},
        {"one feed, one guid", {item("a", "http://e/1", "g"), item("b", "http://e/2", "g")}, {}, 2},
        {"two feeds, same link and title", {item("a", "http://e/1", "")},
         {item("a", "http://e/1", "")}, 1},
        {"two feeds, same link, other title", {item("a", "http://e/1", "")},
         {item("b", "http://e/1", "")}, 2},
        {"two feeds, same guid", {item("a", "http://e/1", "g")}, {item("b", "http://f/1", "g")}, 1},
        {"two feeds, one feed listing it twice", {item("a", "http://e/1", ""), item("a", "http://e/1", "")},
         {item("a", "http://e/1", "")}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.served, MergeHeadlines({&c.first, &c.second}, 50).size()) << c.shape;
}

TEST(Writing, TheReaderReadsEveryText)
{
    // The texts hold every XML-special character, a query with '&', an empty description and
    // Japanese text. RdfDocument must escape them so the reader gets each one back exactly.
    const Headlines headlines = {
        {"a & b < c > d \"e\" 'f'", "http://e.org/?a=1&b=2", "desc & <more>", std::nullopt, false, {}},
        {"no description", "http://e.org/2", "", std::nullopt, false, {}},
        {"日本語の見出し", "http://e.org/3", "説明", std::nullopt, false, {}},
    };
    ExpectSameText(headlines,
                   AsTheReaderReadsIt(RdfDocument("InternetWatch", "http://h/", headlines)));
    // An empty list still gives a document the reader parses, with no items in it.
    EXPECT_TRUE(AsTheReaderReadsIt(RdfDocument("Empty", "http://h/", {})).empty());
}

// Encodings as browsers decode them: after a byte-order mark the server's charset leads, then
// the declaration; Latin-1 and ASCII labels are windows-1252.
TEST(FeedReading, EncodingsAsBrowsersDecodeThem)
{
    // Builds a one-item feed from a declaration prefix and the raw bytes of a title.
    const auto rss = [](const std::string& declaration, const std::string& title) {
        return declaration + "<rss><channel><item><title>" + title +
               "</title><link>http://e.org/1</link></item></channel></rss>";
    };
    // A Latin-1 label decodes as windows-1252, so 0x80, 0x96, 0x93, 0x94 and 0x99 become €, en
    // dash, curly quotes and ™. A server's US-ASCII is read the same way. The server's Shift_JIS
    // outranks the UTF-8 declaration, and a byte-order mark outranks the server. An unknown label,
    // from either source, still leaves UTF-8 bytes readable as UTF-8.
    const struct {
        const char* shape;
        std::string document;
        std::string charset;
        std::string title;
    } cases[] = {
        {"windows-1252 bytes labelled ISO-8859-1",
         rss("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
             "\x80" "5 \x96 \x93" "big\x94 news\x99"),
         "", "\u20AC" "5 \u2013 \u201C" "big\u201D news\u2122"},
        {"windows-1252 bytes labelled US-ASCII by the server", rss("", "caf\xE9 \x80"), "us-ascii",
         "caf\u00E9 \u20AC"},
        {"the server's charset before a wrong declaration",
         rss("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\x93\xfa\x96\x7b"), "Shift_JIS",
         "\u65E5\u672C"},
        {"a byte-order mark before the server's charset",
         "\xEF\xBB\xBF" + rss("", "\xE6\x97\xA5"), "ISO-8859-1", "\u65E5"},
        {"a charset nobody knows", rss("", "\xE6\x97\xA5"), "x-unheard-of", "\u65E5"},
        {"a declared encoding nobody knows",
         rss("<?xml version=\"1.0\" encoding=\"x-nobody-knows\"?>", "\xE6\x97\xA5"), "",
         "\u65E5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        FeedContents read;
        ASSERT_NO_THROW(read = ReadFeedContents(c.document, "http://e.org/", c.charset));
        ASSERT_EQ(1u, read.headlines.size());
        EXPECT_EQ(c.title, read.headlines[0].title);
        // Choosing an encoding is no repair, so none of these cases may be flagged as repaired.
        EXPECT_FALSE(read.repaired);
    }
}

// What strict XML refuses, read as a browser shows it, and said to be repaired.
TEST(FeedReading, RepairsWhatABrowserWouldShow)
{
    // The head's channel link is absolute, and item gives one well-formed entry to follow or
    // precede a broken one. Each case shows how far the repair reads. The unclosed <br> is
    // dropped, yet the next item is still listed. A truncated item keeps its partial title, NUL
    // bytes after the root are ignored, and undeclared Latin-1 bytes with no reply charset come
    // out as UTF-8 é and è.
    const std::string head = "<rss><channel><link>http://e.org/</link>";
    const std::string item = "<item><title>a</title><link>http://e.org/1</link></item>";
    const struct {
        const char* shape;
        std::string document;
        std::string charset;
        std::vector<std::string> titles;
    } cases[] = {
        {"a bare ampersand", head + "<item><title>Fish & Chips</title></item></channel></rss>", "",
         {"Fish & Chips"}},
        {"an HTML entity without a document type",
         head + "<item><title>caf&eacute;&nbsp;ok &amp; &#x41; &bogus;</title></item></channel></rss>",
         "",
         {"caf\xC3\xA9 ok & A &bogus;"}},
        {"an unescaped line break",
         head + "<item><title>one<br>two</title><link>http://e.org/1</link></item>" + item +
             "</channel></rss>",
         "",
         {"onetwo", "a"}},
        {"a truncated document", head + item + "<item><title>cut", "", {"a", "cut"}},
        {"NUL after the root", head + item + "</channel></rss>" + std::string(3, '\0'), "", {"a"}},
        {"spaces in the encoding label",
         "<?xml version=\"1.0\" encoding=\"utf-8 \"?>" + head +
             "<item><title>\xC3\xA9</title></item></channel></rss>",
         "",
         {"\xC3\xA9"}},
        {"Latin-1 without a declaration",
         head + "<item><title>Caf\xE9 cr\xE8me</title></item></channel></rss>", "",
         {"Caf\xC3\xA9 cr\xC3\xA8me"}},
        {"an unclosed Atom entry",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>x & y</title>"
         "<link href=\"http://e.org/x\"/>",
         "",
         {"x & y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        // The strict reader must throw first, which shows each document really needs repair.
        EXPECT_THROW(ReadXmlStreamOnly(c.document), Exception);
        FeedContents read;
        ASSERT_NO_THROW(read = ReadFeedContents(c.document, "http://e.org/feed", c.charset));
        EXPECT_TRUE(read.repaired);
        std::vector<std::string> titles;
        for (const Headline& headline : read.headlines)
            titles.push_back(headline.title);
        EXPECT_EQ(c.titles, titles);
    }
    // A well-formed feed is no repair; limits hold for the repair as for the strict reading.
    EXPECT_FALSE(ReadFeedContents(head + item + "</channel></rss>", "http://e.org/").repaired);
    // The appended '&' makes the document ill-formed, so it cannot pass the strict reading. The
    // memory limit must still make ReadFeedContents throw.
    EXPECT_THROW(ReadFeedContents(MemoryHog() + "&", "http://e.org/"), Exception);
}
