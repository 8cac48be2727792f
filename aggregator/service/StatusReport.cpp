/*
 * Parses the status JSON through ServiceStatus and builds a Japanese text report from it. The
 * configuration file and any error or exposure warning come first, then a notification problem and
 * whether sample feeds are served. Last comes each name with its headline count and one line per
 * feed.
 */
#include "StatusReport.h"

#include "DateText.h"
#include "ServiceStatus.h"

std::string FormatStatusReport(const std::string& json)
{
    const ServiceStatus status = ServiceStatus::Parse(json);
    std::string report = "設定ファイル: " + status.config.file + "\n";
    if (!status.config.error.empty())
        report += "  使えません (前の設定で動いています): " + status.config.error + "\n";
    if (!status.config.exposed.empty())
        report += "  " + status.config.exposed + "\n";
    if (!status.notificationError.empty())
        report += "新しい見出しをデスクトップに通知できません (通知サービスに届きません): " +
                  status.notificationError + "\n";
    if (status.samples)
        report += "設定がないため、サンプルフィードを配信しています。\n";
    for (const ServiceStatus::Name& name : status.names) {
        report += name.name + " (見出し " + std::to_string(name.headlines) + " 件)\n";
        if (name.feeds.empty())
            report += "  取得元のフィードがありません\n";
        for (const ServiceStatus::Feed& feed : name.feeds) {
            using State = ServiceStatus::State;
            // Any state other than Ok, Fetching or Waiting is shown as a failure.
            const char* label = feed.state == State::Ok         ? "正常"
                                : feed.state == State::Fetching ? "取得中"
                                : feed.state == State::Waiting  ? "未取得"
                                                                : "失敗";
            report += "  " + feed.url + "\n    " + label + ", 最終更新 " +
                      (feed.refreshed ? FormatUtc(feed.refreshed) : "なし") + ", 見出し " +
                      std::to_string(feed.headlines) + " 件" +
                      (feed.error.empty() ? "" : ": " + feed.error) + "\n";
        }
    }
    return report;
}
