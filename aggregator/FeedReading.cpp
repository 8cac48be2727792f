#include "FeedReading.h"

#include "Exception.h"
#include "PlainText.h"
#include "XmlReader.h"

#include <algorithm>
#include <cctype>
#include <functional>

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

std::string TextOf(const DOMNode* node)
{
    return ToUtf8(node->getTextContent());
}

// Every element below root in document order, root included.
void ForEachElement(const DOMNode* root, const std::function<void(const DOMElement*)>& visit)
{
    for (const DOMNode* node = root; node;) {
        if (node->getNodeType() == DOMNode::ELEMENT_NODE)
            visit(static_cast<const DOMElement*>(node));
        if (const DOMNode* child = node->getFirstChild()) {
            node = child;
            continue;
        }
        while (node && node != root && !node->getNextSibling())
            node = node->getParentNode();
        node = node && node != root ? node->getNextSibling() : nullptr;
    }
}

bool LooksLikeHtml(const std::string& bytes)
{
    std::string head = bytes.substr(0, 1024);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head.find("<!doctype html") != std::string::npos ||
           head.find("<html") != std::string::npos;
}

std::string Scheme(const std::string& url)
{
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    for (std::size_t i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(url[i])) && url[i] != '+' && url[i] != '-' &&
            url[i] != '.')
            return {};
    return url.substr(0, colon);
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
    std::string channelLink = feedUrl;
    ForEachElement(root, [&](const DOMElement* element) {
        if (ToUtf8(element->getNodeName()) == "link" && element->getParentNode() &&
            LocalName(element->getParentNode()) == "channel" && channelLink == feedUrl) {
            const std::string link = CollapseWhiteSpace(TextOf(element));
            if (!link.empty())
                channelLink = ResolveUrl(feedUrl, link);
        }
    });

    Headlines headlines;
    ForEachElement(root, [&](const DOMElement* item) {
        if (LocalName(item) != "item")
            return;
        std::string title, link, description, encoded, guid;
        std::optional<std::int64_t> date;
        for (const DOMNode* child = item->getFirstChild(); child; child = child->getNextSibling()) {
            if (child->getNodeType() != DOMNode::ELEMENT_NODE)
                continue;
            const std::string name = ToUtf8(child->getNodeName());
            const std::string local = LocalName(child);
            if (name == "title")
                title = HtmlToPlainText(TextOf(child));
            else if (name == "link")
                link = CollapseWhiteSpace(TextOf(child));
            else if (name == "description")
                description = HtmlToPlainText(TextOf(child));
            else if (local == "encoded")
                encoded = TextOf(child);
            else if (name == "guid" &&
                     Attribute(static_cast<const DOMElement*>(child), u"isPermaLink") != "false")
                guid = CollapseWhiteSpace(TextOf(child));
            else if ((name == "pubDate" || local == "date") && !date)
                date = ParseFeedDate(TextOf(child));
        }
        if (description.empty() && !encoded.empty())
            description = HtmlToPlainText(encoded);
        if (link.empty()) {
            const std::string about = Attribute(item, u"rdf:about");
            link = !about.empty() ? about : Scheme(guid).rfind("http", 0) == 0 ? guid : "";
        }
        if (!link.empty())
            link = ResolveUrl(feedUrl, link);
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
    return CollapseWhiteSpace(TextOf(element));
}

Headlines ReadAtom(const DOMElement* root, const std::string& feedUrl)
{
    std::string feedLink = feedUrl;
    for (const DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && LocalName(child) == "link") {
            const auto* element = static_cast<const DOMElement*>(child);
            const std::string rel = Attribute(element, u"rel");
            if ((rel.empty() || rel == "alternate") && !Attribute(element, u"href").empty()) {
                feedLink = ResolveUrl(feedUrl, Attribute(element, u"href"));
                break;
            }
        }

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
                const std::string rel = Attribute(element, u"rel");
                if (rel.empty() || rel == "alternate")
                    link = CollapseWhiteSpace(Attribute(element, u"href"));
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
        if (!link.empty())
            link = ResolveUrl(feedUrl, link);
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

std::string ResolveUrl(const std::string& base, const std::string& target)
{
    if (!Scheme(target).empty())
        return target;
    const std::string scheme = Scheme(base);
    if (target.rfind("//", 0) == 0)
        return scheme + ":" + target;
    const auto authorityStart = base.find("//");
    const auto pathStart = authorityStart == std::string::npos
                               ? std::string::npos
                               : base.find_first_of("/?#", authorityStart + 2);
    const std::string origin = base.substr(0, pathStart);
    if (target.empty())
        return base;
    if (target[0] == '/')
        return origin + target;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    if (target[0] == '?' || target[0] == '#')
        return origin + path + target;
    return origin + path.substr(0, path.rfind('/') + 1) + target;
}

Headlines ReadFeed(XmlReader& xml, const std::string& bytes, const std::string& feedUrl,
                   const std::string& charset)
{
    return ReadFeedContents(xml, bytes, feedUrl, charset).headlines;
}

FeedContents ReadFeedContents(XmlReader& xml, const std::string& bytes, const std::string& feedUrl,
                              const std::string& charset)
{
    if (bytes.empty())
        throw Exception("the upstream sent an empty document");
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
        if (!document)
            throw Exception(std::string("not a well-formed feed: ") +
                            (declared.Message.find("byte") != std::string::npos
                                 ? "its bytes do not match its encoding declaration (UTF-8 "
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
