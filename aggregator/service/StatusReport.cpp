#include "StatusReport.h"

#include "Exception.h"
#include "DateText.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

// Just enough JSON for the status document: objects, arrays, strings, numbers, literals.
struct Value {
    std::string text; // a string, or a number or literal as written
    std::vector<Value> items;
    std::map<std::string, Value> members;

    const Value& operator[](const std::string& name) const
    {
        static const Value none;
        const auto found = members.find(name);
        return found == members.end() ? none : found->second;
    }
    std::int64_t Number() const
    {
        try {
            return text.empty() ? 0 : std::stoll(text);
        } catch (const std::exception&) {
            return 0;
        }
    }
};

class Reader {
public:
    explicit Reader(const std::string& json) : json_(json) {}

    Value Document()
    {
        Value value = Read(0);
        if (Skip() != '\0')
            Fail();
        return value;
    }

private:
    [[noreturn]] void Fail() const
    {
        throw Exception("the service's status document cannot be read (at byte " +
                        std::to_string(at_) + ")");
    }

    char Skip()
    {
        while (at_ < json_.size() &&
               std::string_view(" \t\r\n").find(json_[at_]) != std::string::npos)
            ++at_;
        return at_ < json_.size() ? json_[at_] : '\0';
    }

    void Expect(char c)
    {
        if (Skip() != c)
            Fail();
        ++at_;
    }

    Value Read(int depth)
    {
        if (depth > 16)
            Fail();
        Value value;
        const char c = Skip();
        if (c == '{') {
            ++at_;
            if (Skip() == '}')
                return ++at_, value;
            do {
                const std::string name = String();
                Expect(':');
                value.members[name] = Read(depth + 1);
            } while (Skip() == ',' && ++at_);
            Expect('}');
        } else if (c == '[') {
            ++at_;
            if (Skip() == ']')
                return ++at_, value;
            do
                value.items.push_back(Read(depth + 1));
            while (Skip() == ',' && ++at_);
            Expect(']');
        } else if (c == '"') {
            value.text = String();
        } else {
            const auto end = json_.find_first_of(",]} \t\r\n", at_);
            value.text = json_.substr(at_, end - at_);
            if (value.text.empty())
                Fail();
            at_ = end == std::string::npos ? json_.size() : end;
        }
        return value;
    }

    std::string String()
    {
        Expect('"');
        std::string text;
        while (at_ < json_.size() && json_[at_] != '"') {
            char c = json_[at_++];
            if (c == '\\') {
                if (at_ >= json_.size())
                    Fail();
                c = json_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > json_.size())
                        Fail();
                    unsigned code = std::stoul(json_.substr(at_, 4), nullptr, 16);
                    at_ += 4;
                    // The service escapes control characters alone; UTF-8 passes as it is.
                    text += code < 0x80 ? static_cast<char>(code) : '?';
                    continue;
                }
                const std::string_view from = "nrtbf", to = "\n\r\t\b\f";
                const auto found = from.find(c);
                c = found == std::string_view::npos ? c : to[found];
            }
            text += c;
        }
        Expect('"');
        return text;
    }

    const std::string& json_;
    std::size_t at_ = 0;
};

} // namespace

std::string FormatStatusReport(const std::string& json)
{
    const Value status = Reader(json).Document();
    const Value& config = status["config"];
    std::string report = "設定ファイル: " + config["file"].text + "\n";
    if (!config["error"].text.empty())
        report += "  使えません (前の設定で動いています): " + config["error"].text + "\n";
    if (!config["exposed"].text.empty())
        report += "  " + config["exposed"].text + "\n";
    if (const std::string& problem = status["notifications"]["error"].text; !problem.empty())
        report +=
            "新しい見出しをデスクトップに通知できません (通知サービスに届きません): " + problem +
            "\n";
    if (status["samples"].text == "true")
        report += "設定がないため、サンプルフィードを配信しています。\n";
    for (const Value& name : status["names"].items) {
        report += name["name"].text + " (見出し " + name["headlines"].text + " 件)\n";
        if (name["feeds"].items.empty())
            report += "  取得元のフィードがありません\n";
        for (const Value& feed : name["feeds"].items) {
            const std::string& state = feed["state"].text;
            const std::string label = state == "ok"         ? "正常"
                                      : state == "fetching" ? "取得中"
                                      : state == "waiting"  ? "未取得"
                                                            : "失敗";
            report +=
                "  " + feed["url"].text + "\n    " + label + ", 最終更新 " +
                (feed["refreshed"].Number() ? FormatUtc(feed["refreshed"].Number()) : "なし") +
                ", 見出し " + feed["headlines"].text + " 件" +
                (feed["error"].text.empty() ? "" : ": " + feed["error"].text) + "\n";
        }
    }
    return report;
}
