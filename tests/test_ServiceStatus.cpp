// The service's status document: what the service writes reads back the same, and a document
// it would not write is refused with a message that says where.
#include "Exception.h"
#include "ServiceStatus.h"

#include <gtest/gtest.h>

namespace {

ServiceStatus EveryField()
{
    using State = ServiceStatus::State;
    ServiceStatus status;
    status.pid = 4242;
    status.config = {"/home/a/.config/ombrel/aggregator.toml", 1765000000,
                     "aggregator.toml の 1 行目 (max_items) に誤りがあります",
                     "所有者だけが読めるようにできませんでした"};
    status.notificationError = "no session bus";
    status.samples = true;
    status.names = {
        {"Biztech",
         12,
         {{"http://a.example/feed?x=\"1\"&y=\\", "Titles \"quoted\"\tand\nbroken", 1765000100,
           1765000200, 7, State::Ok, true, "", "none"},
          {"https://b.example/", "", 0, 1765000300, 0, State::Failed, false,
           "転送先 http://10.0.0.1/ は内部ネットワークのアドレスなので、取得しません\x01",
           "local-target"},
          {"https://c.example/", "", 0, 0, 0, State::Fetching, false, "", "none"},
          {"https://d.example/", "", 0, 0, 0, State::Waiting, false, "", "none"}}},
        {"Linux24", 0, {}},
    };
    return status;
}

} // namespace

// Every field differs from its default, so that one lost on the way shows in the text.
TEST(ServiceStatus, ReadsBackWhatItWrites)
{
    const ServiceStatus status = EveryField();
    const std::string json = status.ToJson();
    const ServiceStatus read = ServiceStatus::Parse(json);
    EXPECT_EQ(read.ToJson(), json);
    EXPECT_EQ(read.config.error, status.config.error);
    ASSERT_EQ(read.names.size(), 2u);
    ASSERT_EQ(read.names[0].feeds.size(), 4u);
    EXPECT_EQ(read.names[0].feeds[0].url, status.names[0].feeds[0].url);
    EXPECT_EQ(read.names[0].feeds[0].title, status.names[0].feeds[0].title);
    EXPECT_EQ(read.names[0].feeds[1].error, status.names[0].feeds[1].error);
    EXPECT_EQ(read.names[0].feeds[1].state, ServiceStatus::State::Failed);
    EXPECT_EQ(ServiceStatus::Parse(ServiceStatus{}.ToJson()).ToJson(), ServiceStatus{}.ToJson());
}

TEST(ServiceStatus, RefusesWhatItWouldNotWrite)
{
    const std::string good = EveryField().ToJson();
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string json = good;
        const auto at = json.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return json.replace(at, from.size(), to);
    };
    const struct {
        std::string json;
        std::string where; // in the message
    } cases[] = {
        {"", "line 1, column 1"},
        {good.substr(0, good.size() / 2), "parse error"},
        {"[]", "the document is not an object"},
        {replaced("\"pid\":4242,", ""), "pid is missing"},
        {replaced("\"loaded\":1765000000", "\"loaded\":\"soon\""), "config.loaded is not"},
        {replaced("\"samples\":true", "\"samples\":1"), "samples is not"},
        {replaced("\"headlines\":12", "\"headlines\":-12"), "names[0].headlines is not"},
        {replaced("\"state\":\"failed\"", "\"state\":\"broken\""), "names[0].feeds[1].state"},
        {replaced("\"feeds\":[]", "\"feeds\":[3]"), "names[1].feeds[0] is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            ServiceStatus::Parse(c.json);
            ADD_FAILURE() << "read";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message.rfind("the service's status document cannot be read: ", 0), 0u)
                << e.Message;
            EXPECT_NE(e.Message.find(c.where), std::string::npos) << e.Message;
        }
    }
}
