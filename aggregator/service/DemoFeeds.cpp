/*
 * Serves the built-in sample feeds. The constructor parses the embedded TOML once into one sample
 * per built-in feed name. Feed renders a feed's headlines as an RDF document linking to numbered
 * article pages. Page builds those article pages and the guide, and StatusPage lists the samples.
 * No member changes after construction, so the other methods only read.
 */
#include "DemoFeeds.h"

#include "BuiltInFeedNames.h"
#include "FeedWriting.h"
#include "Markup.h"

#include <toml++/toml.h>

extern const char demoFeedsToml[]; // generated from demo/feeds.toml
extern const char demoGuideHtml[]; // and demo/guide.html

namespace {

const char* const guidePath = "/guide";

} // namespace

std::optional<std::string> GuidePage(const std::string& path)
{
    if (path != guidePath)
        return std::nullopt;
    return std::string(demoGuideHtml);
}

DemoFeeds::DemoFeeds(std::string why, bool guide) : why_(std::move(why)), guide_(guide)
{
    const toml::table feeds =
        toml::parse(std::string_view(demoFeedsToml), std::string_view("demo/feeds.toml"));
    // Missing keys give empty strings, so TOML without a guide table still builds.
    guideTitle_ = feeds["guide"]["headline"].value_or(std::string());
    guideDescription_ = feeds["guide"]["description"].value_or(std::string());
    // Every built-in name gets a sample. Without a table of its own, its title is empty and it has
    // no headlines, since the name is used as a fallback title only inside the table.
    for (const char* name : BuiltInFeedNames()) {
        Sample sample{name, {}, {}, {}};
        if (const toml::table* feed = feeds[name].as_table()) {
            sample.title = (*feed)["title"].value_or(std::string(name));
            sample.description = (*feed)["description"].value_or(std::string());
            if (const toml::array* headlines = (*feed)["headlines"].as_array())
                for (const toml::node& headline : *headlines)
                    sample.headlines.push_back(headline.value_or(std::string()));
        }
        samples_.push_back(std::move(sample));
    }
}

const DemoFeeds::Sample* DemoFeeds::Find(const std::string& name) const
{
    for (const Sample& sample : samples_)
        if (sample.name == name)
            return &sample;
    return nullptr;
}

FeedService::Document DemoFeeds::Feed(const std::string& name, const std::string& base) const
{
    const Sample* sample = Find(name);
    if (!sample)
        return nullptr;
    Headlines headlines;
    // guidePath + 1 skips the leading '/', because base is prefixed to it directly.
    if (guide_)
        headlines.push_back(
            Headline{guideTitle_, base + (guidePath + 1), guideDescription_, std::nullopt, false, {}});
    // Article n links to articles/<name>/<n>, counted from 0, which Page parses back; the
    // description numbers articles from 1.
    for (std::size_t n = 0; n < sample->headlines.size(); ++n)
        headlines.push_back(
            Headline{sample->headlines[n], base + "articles/" + name + "/" + std::to_string(n),
                     sample->title + "の記事 " + std::to_string(n + 1), std::nullopt, false, {}});
    return std::make_shared<const std::string>(RdfDocument(name, base, headlines));
}

std::optional<std::string> DemoFeeds::Page(const std::string& path, const std::string&) const
{
    if (auto guide = GuidePage(path))
        return guide;
    const std::string prefix = "/articles/";
    if (path.rfind(prefix, 0) != 0)
        return std::nullopt;
    const auto slash = path.find('/', prefix.size());
    if (slash == std::string::npos)
        return std::nullopt;
    const Sample* sample = Find(path.substr(prefix.size(), slash - prefix.size()));
    const std::string number = path.substr(slash + 1);
    // At most four digits keeps stoul well in range, and an n past the sample's headlines is
    // refused below. For example, "0012" passes and reads as 12.
    if (!sample || number.empty() || number.size() > 4 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::size_t n = std::stoul(number);
    if (n >= sample->headlines.size())
        return std::nullopt;
    // Both titles are escaped before going into the HTML, and each is used more than once.
    const std::string title = EscapeMarkup(sample->headlines[n]);
    const std::string feedTitle = EscapeMarkup(sample->title);
    return "<!DOCTYPE html>\n<html lang=\"ja\">\n<head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body>\n<p><a href=\"/\">" + feedTitle + "</a></p>\n<h1>" + title +
           "</h1>\n<p>これは Ombrel "
           "のデモ用に用意したサンプル記事です。実在のニュースではありません。"
           "</p>\n<p>「" +
           title + "」について、" + feedTitle +
           "編集部がお伝えします。\n関係者によると、今後も動向を注視していくとのことです。</p>\n"
           "</body>\n</html>\n";
}

std::string DemoFeeds::StatusPage(const std::string& base) const
{
    std::string rows;
    // Each link joins base with rss/rdf.cgi?<name> and is escaped as a whole; the sample name
    // itself goes into the text unescaped.
    for (const Sample& sample : samples_)
        rows += "<li><a href=\"" + EscapeMarkup(base + "rss/rdf.cgi?" + sample.name) + "\">" +
                EscapeMarkup(sample.title) + "</a> (" + sample.name + "、サンプルの見出し " +
                std::to_string(sample.headlines.size()) + " 件)</li>\n";
    return "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
           "<title>Ombrel 集約サービス: サンプルフィード</title></head>\n<body>"
           "<h1>Ombrel 集約サービス: サンプルフィード</h1>\n<p>" +
           EscapeMarkup(why_) +
           (guide_ ? " <a href=\"" + EscapeMarkup(base + (guidePath + 1)) + "\">" +
                         EscapeMarkup(guideTitle_) + "</a>"
                   : std::string()) +
           "</p>\n<ul>\n" + rows + "</ul></body></html>\n";
}
