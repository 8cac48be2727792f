/*
 * Builds the HTML pages the service answers besides feeds. Page answers "/seen", the link of the
 * separator that Render inserts, with a fixed explanation and hands every other path to GuidePage.
 * StatusPage holds mutex_ while it builds one table row group per name, with one row per upstream,
 * under a line giving the refresh interval, the item limit, the cache state and the proxy route.
 */
#include "AggregatorState.h"

#include "DateText.h"
#include "Markup.h"
#include "ProxyAddress.h"

#include <algorithm>
#include <cstdlib>

namespace {

// How fetches leave the machine, for the status page: never with a password.
std::string ProxyStateOf(const AggregatorConfig& config)
{
    // A configured proxy wins over the environment, whose variables are tried in this order until
    // one is set and non-empty; with none, the status line gets an empty sentence.
    if (!config.proxy.empty())
        return "取得はプロキシ " + ProxyAddressForDisplay(config.proxy) + " を通します。";
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value && *value)
            return "取得は環境変数 " + std::string(name) + " のプロキシ " +
                   ProxyAddressForDisplay(value) + " などを通します。";
    return {};
}

} // namespace

// The second argument is not used.
std::optional<std::string> Aggregator::Page(const std::string& path, const std::string&) const
{
    if (path != "/seen")
        return GuidePage(path);
    return "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
           "<title>前回表示した見出しとの区切り</title></head>\n<body>"
           "<h1>前回表示した見出しとの区切り</h1>\n"
           "<p>「――― ここから下は前回表示した見出し ―――」という見出しは、Ombrel の集約サービスが"
           "入れた区切りです。この線より上が前回の取得のあとに届いた新しい見出し、下が前回すでに"
           "表示した見出しです。すべてが新しいとき、または新しい見出しがないときは区切りを"
           "入れません。区切りは見出し数の上限に数えません。</p>\n"
           "<p>区切りが要らないときは、「Ombrel フィードの設定」で「前回表示した見出しとの区切りを"
           "入れる」をオフにするか、設定ファイル aggregator.toml に <code>mark_seen = false</code>"
           " と書いてください。</p>\n</body></html>\n";
}

std::string Aggregator::StatusPage(const std::string& base) const
{
    // Held throughout, so counts, states and cacheState_ come from one moment.
    std::lock_guard lock(mutex_);
    std::string rows;
    for (const Name& name : names_) {
        const std::string feed = EscapeMarkup(base + "rss/rdf.cgi?" + name.name);
        // At least 1, so a name without upstreams still gets the single row that the colspan cell
        // below fills.
        const std::size_t span = std::max<std::size_t>(1, name.upstreams.size());
        rows += "<tr><th scope=\"row\" rowspan=\"" + std::to_string(span) + "\"><a href=\"" + feed +
                "\">" + EscapeMarkup(name.name) + "</a><br>見出し " + std::to_string(name.count) +
                " 件</th>";
        if (name.upstreams.empty())
            rows +=
                "<td colspan=\"4\">取得元のフィードがありません (空のフィードを配信)</td></tr>\n";
        for (std::size_t k = 0; k < name.upstreams.size(); ++k) {
            const Upstream& upstream = upstreams_[name.upstreams[k]];
            // The first upstream shares the row of the name's header cell; later ones open their
            // own.
            if (k > 0)
                rows += "<tr>";
            const std::string refreshed =
                upstream.last.refreshed ? FormatUtc(upstream.last.refreshed) : "なし";
            // A fetch or read in progress hides any earlier error; otherwise an error text wins,
            // then never attempted, then repaired, then normal.
            const std::string state = upstream.work != Upstream::Work::Idle ? "取得中"
                                      : upstream.error.empty() ? (!upstream.attempted ? "未取得"
                                                                  : upstream.repaired ? "修復済み"
                                                                                      : "正常")
                                                               : upstream.error;
            // The attempt time is added only when idle, since attempted is set when a fetch
            // starts.
            rows += "<td>" + EscapeMarkup(upstream.url) + "</td><td>" + refreshed + "</td><td>" +
                    std::to_string(upstream.last.headlines.size()) + "</td><td" +
                    (upstream.error.empty() ? "" : " class=\"error\"") + ">" + EscapeMarkup(state) +
                    (upstream.attempted && upstream.work == Upstream::Work::Idle
                         ? " <small>(" + FormatUtc(upstream.attempted) + ")</small>"
                         : "") +
                    "</td></tr>\n";
        }
    }
    // The interval count is shown in minutes by integer division, so a count of 90 shows as 1.
    return "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
           "<title>Ombrel 集約サービス</title><style>"
           "table{border-collapse:collapse}th,td{border:1px solid #999;padding:4px;"
           "text-align:left;vertical-align:top}.error{color:#a00}</style></head>\n"
           "<body><h1>Ombrel 集約サービス</h1>\n<p>" +
           std::to_string(config_.refreshInterval.count() / 60) +
           " 分ごとに更新し、1 つのフィードに見出しを最大 " + std::to_string(config_.maxItems) +
           " 件まで配信します。見出しのキャッシュ " + EscapeMarkup(cacheFile_.string()) + ": " +
           EscapeMarkup(cacheState_) + "。" + EscapeMarkup(ProxyStateOf(config_)) +
           "</p>\n<table><thead><tr><th scope=\"col\">フィード</th>"
           "<th scope=\"col\">取得元</th><th scope=\"col\">最終更新</th>"
           "<th scope=\"col\">見出し数</th><th scope=\"col\">最後の取得</th></tr></thead>\n"
           "<tbody>\n" +
           rows + "</tbody></table></body></html>\n";
}
