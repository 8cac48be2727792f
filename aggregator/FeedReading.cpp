#include "FeedReading.h"

#include "Exception.h"
#include "PlainText.h"
#include "Text.h"
#include "Url.h"
#include "XmlReader.h"

#include <functional>
#include <unordered_map>
#include <vector>

using xercesc::DOMElement;
using xercesc::DOMNode;

namespace {

std::string LocalName(const DOMNode* node)
{
    std::string name = ToUtf8(node->getNodeName());
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string Attribute(const DOMElement* element, const char16_t* name)
{
    return ToUtf8(element->getAttribute(name));
}

// Every node below root in document order, root included. Without recursion: a hostile
// document may nest elements a million deep.
void ForEachNode(const DOMNode* root, const std::function<void(const DOMNode*)>& visit)
{
    for (const DOMNode* node = root; node;) {
        visit(node);
        if (const DOMNode* child = node->getFirstChild()) {
            node = child;
            continue;
        }
        while (node && node != root && !node->getNextSibling())
            node = node->getParentNode();
        node = node && node != root ? node->getNextSibling() : nullptr;
    }
}

void ForEachElement(const DOMNode* root, const std::function<void(const DOMElement*)>& visit)
{
    ForEachNode(root, [&](const DOMNode* node) {
        if (node->getNodeType() == DOMNode::ELEMENT_NODE)
            visit(static_cast<const DOMElement*>(node));
    });
}

// The text inside node, as the DOM's text content, which Xerces gathers by recursion.
std::string TextOf(const DOMNode* node)
{
    std::u16string text;
    ForEachNode(node, [&](const DOMNode* inner) {
        if (inner->getNodeType() == DOMNode::TEXT_NODE ||
            inner->getNodeType() == DOMNode::CDATA_SECTION_NODE)
            text += inner->getNodeValue();
    });
    return ToUtf8(text);
}

bool LooksLikeHtml(const std::string& bytes)
{
    const std::string head = LowerAscii(bytes.substr(0, 1024));
    return head.find("<!doctype html") != std::string::npos ||
           head.find("<html") != std::string::npos;
}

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
        if (illFormed)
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

// The addresses relative links resolve against: the document's own, changed by every
// xml:base on the way down to an element. Remembers what it worked out, so that a deep
// document costs no more than its size.
class BaseUrls {
public:
    explicit BaseUrls(std::string documentUrl) : documentUrl_(std::move(documentUrl)) {}

    const std::string& Of(const DOMElement* element)
    {
        std::vector<const DOMElement*> chain;
        const DOMNode* node = element;
        while (node && node->getNodeType() == DOMNode::ELEMENT_NODE && !known_.count(node)) {
            chain.push_back(static_cast<const DOMElement*>(node));
            node = node->getParentNode();
        }
        std::string base = node && known_.count(node) ? known_[node] : documentUrl_;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (const XMLCh* declared = (*it)->getAttribute(u"xml:base"); declared && *declared)
                base = ResolveUrl(base, CleanLink(ToUtf8(declared)));
            known_[*it] = base;
        }
        return known_[element];
    }

    // text, the link written in element, made absolute; empty when it is no web link.
    std::string Resolve(const DOMElement* element, const std::string& text)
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
    std::string documentUrl_;
    std::unordered_map<const DOMNode*, std::string> known_;
};

// The text of inline XHTML as a browser shows it: the words on either side of a block
// element stay apart, and scripts and styles show nothing.
std::string XhtmlText(const DOMElement* root)
{
    std::string out;
    const DOMNode* node = root->getFirstChild();
    while (node) {
        bool descend = false;
        if (node->getNodeType() == DOMNode::ELEMENT_NODE) {
            const std::string name = LowerAscii(LocalName(node));
            if (BreaksText(name))
                out += ' ';
            descend = name != "script" && name != "style" && node->getFirstChild();
        } else if (node->getNodeType() == DOMNode::TEXT_NODE ||
                   node->getNodeType() == DOMNode::CDATA_SECTION_NODE) {
            out += ToUtf8(node->getNodeValue());
        }
        if (descend) {
            node = node->getFirstChild();
            continue;
        }
        while (node != root && !node->getNextSibling()) {
            node = node->getParentNode();
            if (node != root && BreaksText(LowerAscii(LocalName(node))))
                out += ' ';
        }
        node = node == root ? nullptr : node->getNextSibling();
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
                std::optional<std::int64_t> date, const std::string& fallbackLink)
{
    Headline headline;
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

Headlines ReadRss(const DOMElement* root, const std::string& feedUrl)
{
    BaseUrls bases(feedUrl);
    std::string channelLink;
    ForEachElement(root, [&](const DOMElement* element) {
        if (channelLink.empty() && ToUtf8(element->getNodeName()) == "link" &&
            element->getParentNode() && LocalName(element->getParentNode()) == "channel")
            channelLink = bases.Resolve(element, TextOf(element));
    });
    if (channelLink.empty())
        channelLink = feedUrl;

    Headlines headlines;
    ForEachElement(root, [&](const DOMElement* item) {
        if (LocalName(item) != "item")
            return;
        std::string title, link, description, encoded, guid;
        std::optional<std::int64_t> date;
        for (const DOMNode* child = item->getFirstChild(); child; child = child->getNextSibling()) {
            if (child->getNodeType() != DOMNode::ELEMENT_NODE)
                continue;
            const auto* element = static_cast<const DOMElement*>(child);
            const std::string name = ToUtf8(child->getNodeName());
            const std::string local = LocalName(child);
            if (name == "title")
                title = TitleToPlainText(TextOf(child));
            else if (name == "link")
                link = bases.Resolve(element, TextOf(child));
            else if (name == "description")
                description = HtmlToPlainText(TextOf(child));
            else if (local == "encoded")
                encoded = TextOf(child);
            else if (name == "guid" && Attribute(element, u"isPermaLink") != "false" &&
                     !UrlScheme(CleanLink(TextOf(child))).empty()) // never a relative one
                guid = bases.Resolve(element, TextOf(child));
            else if ((name == "pubDate" || local == "date") && !date)
                date = ParseFeedDate(TextOf(child));
        }
        if (description.empty() && !encoded.empty())
            description = HtmlToPlainText(encoded);
        if (link.empty())
            link = bases.Resolve(item, Attribute(item, u"rdf:about"));
        if (link.empty())
            link = guid;
        headlines.push_back(
            Finish(std::move(title), std::move(link), std::move(description), date, channelLink));
    });
    return headlines;
}

// Atom text constructs: plain text, escaped HTML, or inline XHTML.
std::string AtomText(const DOMElement* element)
{
    const std::string type = Attribute(element, u"type");
    if (type == "html")
        return HtmlToPlainText(TextOf(element));
    if (type == "xhtml")
        return XhtmlText(element);
    return CollapseWhiteSpace(TextOf(element));
}

// The page a link element names, when its rel says it is the alternate one.
std::string AlternateLink(const DOMElement* element, BaseUrls& bases)
{
    const std::string rel = Attribute(element, u"rel");
    if (!rel.empty() && rel != "alternate")
        return {};
    return bases.Resolve(element, Attribute(element, u"href"));
}

Headlines ReadAtom(const DOMElement* root, const std::string& feedUrl)
{
    BaseUrls bases(feedUrl);
    std::string feedLink;
    for (const DOMNode* child = root->getFirstChild(); child && feedLink.empty();
         child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && LocalName(child) == "link")
            feedLink = AlternateLink(static_cast<const DOMElement*>(child), bases);
    if (feedLink.empty())
        feedLink = feedUrl;

    Headlines headlines;
    ForEachElement(root, [&](const DOMElement* entry) {
        if (LocalName(entry) != "entry")
            return;
        std::string title, link, summary, content;
        std::optional<std::int64_t> updated, published;
        for (const DOMNode* child = entry->getFirstChild(); child;
             child = child->getNextSibling()) {
            if (child->getNodeType() != DOMNode::ELEMENT_NODE)
                continue;
            const auto* element = static_cast<const DOMElement*>(child);
            const std::string name = LocalName(child);
            if (name == "title") {
                title = AtomText(element);
            } else if (name == "link" && link.empty()) {
                link = AlternateLink(element, bases);
            } else if (name == "summary") {
                summary = AtomText(element);
            } else if (name == "content" && Attribute(element, u"src").empty()) {
                content = AtomText(element);
            } else if (name == "updated") {
                updated = ParseFeedDate(TextOf(child));
            } else if (name == "published") {
                published = ParseFeedDate(TextOf(child));
            }
        }
        headlines.push_back(Finish(std::move(title), std::move(link),
                                   summary.empty() ? std::move(content) : std::move(summary),
                                   updated ? updated : published, feedLink));
    });
    return headlines;
}

const DOMElement* ChildNamed(const DOMNode* parent, const std::string& localName)
{
    for (const DOMNode* child = parent->getFirstChild(); child; child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && LocalName(child) == localName)
            return static_cast<const DOMElement*>(child);
    return nullptr;
}

// The title of the channel (RSS) or of the feed itself (Atom).
std::string FeedTitle(const DOMElement* root, bool atom)
{
    const DOMElement* owner = atom ? root : ChildNamed(root, "channel");
    const DOMElement* title = owner ? ChildNamed(owner, "title") : nullptr;
    if (!title)
        return {};
    return Abbreviate(atom ? AtomText(title) : HtmlToPlainText(TextOf(title)), maxTitleCharacters);
}

} // namespace

Headlines ReadFeed(XmlReader& xml, const std::string& upstreamBytes, const std::string& feedUrl,
                   const std::string& charset)
{
    return ReadFeedContents(xml, upstreamBytes, feedUrl, charset).headlines;
}

FeedContents ReadFeedContents(XmlReader& xml, const std::string& upstreamBytes,
                              const std::string& feedUrl, const std::string& charset)
{
    if (upstreamBytes.empty())
        throw Exception("the upstream sent an empty document");
    const std::string mended = WithoutSpaceBeforeDeclaration(upstreamBytes);
    const std::string& bytes = mended.empty() ? upstreamBytes : mended;
    xercesc::DOMDocument* document = nullptr;
    try {
        document = xml.ParseBytes(bytes, feedUrl);
    } catch (const Exception& declared) {
        if (LooksLikeHtml(bytes))
            throw Exception("the upstream sent an HTML page, not a feed");
        // A document without a (true) encoding declaration may still be what the server said.
        if (!charset.empty()) {
            try {
                document = xml.ParseBytes(bytes, feedUrl, charset);
            } catch (const Exception&) {
                // The message of the document as declared tells the user more.
            }
        }
        const bool misencoded = declared.Message.rfind("Invalid byte", 0) == 0;
        if (!document)
            throw Exception(std::string("not a well-formed feed: ") +
                            (misencoded ? "its bytes do not match its encoding declaration (UTF-8 "
                                          "when it has none): "
                                        : "") +
                            declared.Message);
    }
    const DOMElement* root = document->getDocumentElement();
    const std::string rootName = LocalName(root);
    if (rootName == "rss" || rootName == "RDF")
        return {FeedTitle(root, false), ReadRss(root, feedUrl)};
    if (rootName == "feed")
        return {FeedTitle(root, true), ReadAtom(root, feedUrl)};
    if (rootName == "html" || rootName == "HTML")
        throw Exception("the upstream sent an HTML page, not a feed");
    throw Exception("not a feed: the document's root element is <" + ToUtf8(root->getNodeName()) +
                    ">");
}
