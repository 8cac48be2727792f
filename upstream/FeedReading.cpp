#include "FeedReading.h"

#include "DateText.h"
#include "Exception.h"
#include "FeedTree.h"
#include "HtmlText.h"
#include "Text.h"
#include "Url.h"
#include "XmlRecoveringReader.h"
#include "XmlStreamReader.h"

#include <unordered_map>
#include <vector>

namespace {

using Node = FeedTree::Node;

// A link as a browser takes it from an attribute: no white space or control characters at
// the ends, no line breaks or tabs inside, and what else a URL cannot hold percent-encoded.
std::string CleanLink(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    const auto encoded = [&](std::size_t from, std::size_t to) {
        std::string bytes;
        for (std::size_t k = from; k < to; ++k) {
            const auto byte = static_cast<unsigned char>(text[k]);
            bytes += '%';
            bytes += hex[byte >> 4];
            bytes += hex[byte & 0xF];
        }
        return bytes;
    };
    std::string out, blanks; // blanks: since the last character kept, kept only if one follows
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const char32_t code = NextCodePoint(text, i);
        if (code == '\t' || code == '\n' || code == '\r')
            continue;
        if (code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0x2028 || code == 0x2029 ||
            code == 0xFFFE || code == 0xFFFF) {
            if (!out.empty())
                blanks += encoded(from, i);
            continue;
        }
        out += blanks;
        blanks.clear();
        const bool illFormed = code == replacementCharacter && i - from == 1;
        // Encoded as a browser would, a bidirectional control cannot make the address, or a
        // title taken from it, read other than it is.
        if (illFormed || IsDeceptiveControl(code))
            out += encoded(from, i);
        else
            out.append(text, from, i - from);
    }
    return out;
}

// An address a browser may be sent to: http or https, with a host.
bool IsWebLink(const std::string& url)
{
    const std::string scheme = UrlScheme(url);
    return (scheme == "http" || scheme == "https") && url.compare(scheme.size(), 3, "://") == 0 &&
           url.size() > scheme.size() + 3 &&
           std::string_view("/?#").find(url[scheme.size() + 3]) == std::string_view::npos;
}

constexpr std::string_view atomNamespace = "http://www.w3.org/2005/Atom";
constexpr std::string_view contentNamespace = "http://purl.org/rss/1.0/modules/content/";

// The namespace an element's prefix stands for; empty for an element without one.
std::string_view NamespaceOf(const FeedTree& tree, Node element)
{
    const std::string_view name = tree.Value(element);
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos)
        return {};
    const std::string declaration = "xmlns:" + std::string(name.substr(0, colon));
    for (Node node = element; node != FeedTree::none; node = tree.Parent(node))
        if (const std::string_view uri = tree.Attribute(node, declaration); !uri.empty())
            return uri;
    return {};
}

// The addresses relative links resolve against: the document's own, changed by every
// xml:base on the way down to an element. Remembers what it worked out, so that a deep
// document costs no more than its size.
class BaseUrls {
public:
    BaseUrls(const FeedTree& tree, std::string documentUrl)
        : tree_(tree), documentUrl_(std::move(documentUrl))
    {
    }

    const std::string& Of(Node element)
    {
        std::vector<Node> chain;
        Node node = element;
        while (node != FeedTree::none && !known_.count(node)) {
            chain.push_back(node);
            node = tree_.Parent(node);
        }
        std::string base = node == FeedTree::none ? documentUrl_ : known_[node];
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (const std::string_view declared = tree_.Attribute(*it, "xml:base");
                !declared.empty())
                base = ResolveUrl(base, CleanLink(std::string(declared)));
            known_[*it] = base;
        }
        return known_[element];
    }

    // text, the link written in element, made absolute; empty when it is no web link.
    std::string Resolve(Node element, const std::string& text)
    {
        const std::string link = CleanLink(text);
        if (link.empty())
            return {};
        std::string resolved = ResolveUrl(Of(element), link);
        if (!IsWebLink(resolved))
            return {};
        // "HTTP://host/" is the same page as "http://host/", and merges with it.
        const std::string scheme = UrlScheme(resolved);
        return resolved.replace(0, scheme.size(), scheme);
    }

private:
    const FeedTree& tree_;
    std::string documentUrl_;
    std::unordered_map<Node, std::string> known_;
};

// The text of inline XHTML as a browser shows it: the words on either side of a block
// element stay apart, and scripts and styles show nothing.
std::string XhtmlText(const FeedTree& tree, Node root)
{
    std::string out;
    std::vector<Node> open; // the elements the walk is in, innermost last
    const auto leave = [&](Node upTo) {
        while (!open.empty() && tree.End(open.back()) <= upTo) {
            if (BreaksText(LowerAscii(std::string(tree.LocalName(open.back())))))
                out += ' ';
            open.pop_back();
        }
    };
    for (Node node = root + 1; node < tree.End(root);) {
        leave(node);
        if (!tree.IsElement(node)) {
            out += tree.Value(node);
            ++node;
            continue;
        }
        const std::string name = LowerAscii(std::string(tree.LocalName(node)));
        if (BreaksText(name))
            out += ' ';
        if (name == "script" || name == "style") {
            node = tree.End(node);
            continue;
        }
        open.push_back(node);
        ++node;
    }
    return CollapseWhiteSpace(out);
}

// A blank line or white space before the XML declaration, a common publishing fault, is
// dropped (after a byte-order mark, which stays).
std::string WithoutSpaceBeforeDeclaration(const std::string& bytes)
{
    const std::size_t mark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const std::size_t start = bytes.find_first_not_of(" \t\r\n", mark);
    if (start == mark || start == std::string::npos || bytes.compare(start, 5, "<?xml") != 0)
        return {};
    return bytes.substr(0, mark) + bytes.substr(start);
}

Headline Finish(std::string title, std::string link, std::string description,
                std::optional<std::int64_t> date, const std::string& fallbackLink, std::string id)
{
    Headline headline;
    headline.guid = std::string(Trimmed(id));
    headline.title = Abbreviate(title, maxTitleCharacters);
    headline.description = Abbreviate(description, maxDescriptionCharacters);
    headline.date = date;
    headline.link = link;
    if (headline.link.empty()) {
        headline.link = fallbackLink;
        headline.sharedLink = true;
    }
    // An empty title would make the item unreadable in a list of headlines.
    if (headline.title.empty())
        headline.title =
            headline.description.empty() ? headline.link : Abbreviate(headline.description, 100);
    return headline;
}

// The page a link element names, when its rel says it is the alternate one.
std::string AlternateLink(const FeedTree& tree, Node element, BaseUrls& bases)
{
    const std::string_view rel = tree.Attribute(element, "rel");
    if (!rel.empty() && rel != "alternate")
        return {};
    return bases.Resolve(element, std::string(tree.Attribute(element, "href")));
}

Headlines ReadRss(const FeedTree& tree, const std::string& feedUrl, std::size_t maxHeadlines)
{
    BaseUrls bases(tree, feedUrl);
    std::string channelLink;
    for (Node node = 0; node < tree.Size() && channelLink.empty(); ++node)
        if (tree.IsElement(node) && tree.Value(node) == "link" &&
            tree.Parent(node) != FeedTree::none && tree.LocalName(tree.Parent(node)) == "channel")
            channelLink = bases.Resolve(node, tree.TextOf(node));
    if (channelLink.empty())
        channelLink = feedUrl;

    Headlines headlines;
    for (Node item = 0; item < tree.Size() && headlines.size() < maxHeadlines; ++item) {
        // An item of the content module lists a representation of the content, not a story.
        if (!tree.IsElement(item) || tree.LocalName(item) != "item" ||
            NamespaceOf(tree, item) == contentNamespace)
            continue;
        std::string title, link, description, encoded, guid, id, atomLink;
        std::optional<std::int64_t> date;
        for (Node child = tree.FirstChild(item); child != FeedTree::none;
             child = tree.NextSibling(child)) {
            if (!tree.IsElement(child))
                continue;
            const std::string_view name = tree.Value(child);
            const std::string_view local = tree.LocalName(child);
            if (name == "title")
                title = TitleToPlainText(tree.TextOf(child));
            else if (name == "link")
                link = bases.Resolve(child, tree.TextOf(child));
            else if (local == "link" && atomLink.empty() &&
                     NamespaceOf(tree, child) == atomNamespace)
                atomLink = AlternateLink(tree, child, bases);
            else if (name == "description")
                description = HtmlToPlainText(tree.TextOf(child));
            else if (local == "encoded")
                encoded = tree.TextOf(child);
            else if (name == "guid") {
                id = tree.TextOf(child);
                if (tree.Attribute(child, "isPermaLink") != "false" &&
                    !UrlScheme(CleanLink(id)).empty()) // never a relative one
                    guid = bases.Resolve(child, id);
            }
            else if ((name == "pubDate" || local == "date") && !date)
                date = ParseFeedDate(tree.TextOf(child));
        }
        if (description.empty() && !encoded.empty())
            description = HtmlToPlainText(encoded);
        if (link.empty())
            link = bases.Resolve(item, std::string(tree.Attribute(item, "rdf:about")));
        if (link.empty())
            link = atomLink;
        if (link.empty())
            link = guid;
        headlines.push_back(Finish(std::move(title), std::move(link), std::move(description), date,
                                   channelLink, std::move(id)));
    }
    return headlines;
}

// Atom text constructs: plain text, escaped HTML, or inline XHTML; also as Atom 0.3 wrote them,
// with a MIME type and a mode.
std::string AtomText(const FeedTree& tree, Node element)
{
    const std::string_view type = tree.Attribute(element, "type");
    const std::string_view mode = tree.Attribute(element, "mode");
    if (type == "html" || type == "text/html" || mode == "escaped")
        return HtmlToPlainText(tree.TextOf(element));
    if (type == "xhtml" || type == "application/xhtml+xml" || mode == "xml")
        return XhtmlText(tree, element);
    return CollapseWhiteSpace(tree.TextOf(element));
}

Headlines ReadAtom(const FeedTree& tree, const std::string& feedUrl, std::size_t maxHeadlines)
{
    BaseUrls bases(tree, feedUrl);
    std::string feedLink;
    for (Node child = tree.FirstChild(0); child != FeedTree::none && feedLink.empty();
         child = tree.NextSibling(child))
        if (tree.IsElement(child) && tree.LocalName(child) == "link")
            feedLink = AlternateLink(tree, child, bases);
    if (feedLink.empty())
        feedLink = feedUrl;

    Headlines headlines;
    for (Node entry = 0; entry < tree.Size() && headlines.size() < maxHeadlines; ++entry) {
        if (!tree.IsElement(entry) || tree.LocalName(entry) != "entry")
            continue;
        std::string title, link, summary, content, id;
        std::optional<std::int64_t> updated, published, created;
        for (Node child = tree.FirstChild(entry); child != FeedTree::none;
             child = tree.NextSibling(child)) {
            if (!tree.IsElement(child))
                continue;
            const std::string_view name = tree.LocalName(child);
            if (name == "title") {
                title = AtomText(tree, child);
            } else if (name == "link" && link.empty()) {
                link = AlternateLink(tree, child, bases);
            } else if (name == "summary") {
                summary = AtomText(tree, child);
            } else if (name == "content" && tree.Attribute(child, "src").empty()) {
                content = AtomText(tree, child);
            } else if (name == "updated" || name == "modified") {
                updated = ParseFeedDate(tree.TextOf(child));
            } else if (name == "published" || name == "issued") {
                published = ParseFeedDate(tree.TextOf(child));
            } else if (name == "created") {
                created = ParseFeedDate(tree.TextOf(child));
            } else if (name == "id") {
                id = tree.TextOf(child);
            }
        }
        headlines.push_back(Finish(std::move(title), std::move(link),
                                   summary.empty() ? std::move(content) : std::move(summary),
                                   updated ? updated : published ? published : created, feedLink,
                                   std::move(id)));
    }
    return headlines;
}

Node ChildNamed(const FeedTree& tree, Node parent, std::string_view localName)
{
    for (Node child = tree.FirstChild(parent); child != FeedTree::none;
         child = tree.NextSibling(child))
        if (tree.IsElement(child) && tree.LocalName(child) == localName)
            return child;
    return FeedTree::none;
}

// The title of the channel (RSS) or of the feed itself (Atom).
std::string FeedTitle(const FeedTree& tree, bool atom)
{
    const Node owner = atom ? 0 : ChildNamed(tree, 0, "channel");
    const Node title = owner == FeedTree::none ? owner : ChildNamed(tree, owner, "title");
    if (title == FeedTree::none)
        return {};
    return Abbreviate(atom ? AtomText(tree, title) : HtmlToPlainText(tree.TextOf(title)),
                      maxTitleCharacters);
}

} // namespace

bool IsHtmlPage(const std::string& bytes)
{
    // What may come before the first element: a byte-order mark, white space, the XML
    // declaration and other processing instructions, comments and the document type.
    std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        at = bytes.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos || bytes[at] != '<')
            return false;
        const std::string head = LowerAscii(bytes.substr(at, 15));
        if (head.rfind("<!doctype", 0) == 0) {
            const std::size_t name = head.find_first_not_of(" \t\r\n", 9);
            if (name != std::string::npos && head.compare(name, 4, "html") == 0)
                return true;
        }
        const char* const closing = head.rfind("<?", 0) == 0     ? "?>"
                                    : head.rfind("<!--", 0) == 0 ? "-->"
                                    : head.rfind("<!", 0) == 0   ? ">"
                                                                 : nullptr;
        if (!closing) {
            for (const char* element : {"<html", "<head", "<body"})
                if (head.rfind(element, 0) == 0 &&
                    (head.size() == 5 ||
                     std::string_view(" \t\r\n>/").find(head[5]) != std::string_view::npos))
                    return true;
            return false;
        }
        at = bytes.find(closing, at + 2);
        if (at == std::string::npos)
            return false;
        at += std::char_traits<char>::length(closing);
    }
}

Headlines ReadFeed(const std::string& upstreamBytes, const std::string& feedUrl,
                   const std::string& charset)
{
    return ReadFeedContents(upstreamBytes, feedUrl, charset).headlines;
}

FeedContents ReadFeedContents(const std::string& upstreamBytes, const std::string& feedUrl,
                              const std::string& charset, std::size_t maxHeadlines)
{
    if (upstreamBytes.empty())
        throw Exception("the upstream sent an empty document");
    const std::string mended = WithoutSpaceBeforeDeclaration(upstreamBytes);
    const std::string& bytes = mended.empty() ? upstreamBytes : mended;
    FeedTree tree(bytes.size());
    bool repaired = false;
    std::string declaredFailure; // why the document as it declares itself does not read
    const auto readAs = [&](const std::string& encoding) {
        tree = FeedTree(bytes.size());
        try {
            ReadXmlStream(bytes, tree, encoding);
            return true;
        } catch (const XmlLimitExceeded& e) {
            throw Exception("not read: " + e.Message);
        } catch (const Exception& e) {
            if (encoding.empty())
                declaredFailure = e.Message;
            return false;
        }
    };
    // After a byte-order mark, the charset the server names leads, then the declaration.
    if (!(!charset.empty() && readAs(charset)) && !readAs({})) {
        if (IsHtmlPage(bytes))
            throw Exception("the upstream sent an HTML page, not a feed");
        // Read as a browser would show it, when that finds a feed.
        try {
            tree = FeedTree(bytes.size());
            ReadXmlRecovering(bytes, tree, charset);
            const std::string_view root = tree.LocalName(0);
            repaired = root == "rss" || root == "RDF" || root == "feed";
        } catch (const Exception&) {
            // The strict reader's message says where the document went wrong.
        }
        const bool misencoded = declaredFailure.rfind("Invalid byte", 0) == 0;
        if (!repaired)
            throw Exception(std::string("not a well-formed feed: ") +
                            (misencoded ? "its bytes do not match its encoding declaration (UTF-8 "
                                          "when it has none): "
                                        : "") +
                            declaredFailure);
    }
    const std::string_view rootName = tree.LocalName(0);
    if (rootName == "rss" || rootName == "RDF")
        return {FeedTitle(tree, false), ReadRss(tree, feedUrl, maxHeadlines), repaired};
    if (rootName == "feed")
        return {FeedTitle(tree, true), ReadAtom(tree, feedUrl, maxHeadlines), repaired};
    if (rootName == "html" || rootName == "HTML")
        throw Exception("the upstream sent an HTML page, not a feed");
    throw Exception("not a feed: the document's root element is <" + std::string(tree.Value(0)) +
                    ">");
}
