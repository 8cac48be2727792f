/*
 * Tests the TRSSSources fetch cycle with a fake retriever and a settable clock. The fixture adds
 * the eight built-in sources for one host, plugs in FakeRetriever, and installs a handler that
 * records each body, checks the stream position and can throw for one chosen body. RetrieveAll
 * fetches the sources in list order, passes each stream to the handler and then stamps
 * LastRetrieved. Through ClockOverride every stamp and due test reads the fixture's now. The tests
 * cover order, due times, a failing fetch or handler, a missing handler or retriever, and copying
 * the list.
 */
#include "RSSRetrieverUnit.h"
#include "RSSSourcesUnit.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Writes the URL itself as the body, or fails for one chosen URL.
class FakeRetriever : public TRSSRetriever {
public:
    // Records the URL before the failure check, so the failed fetch is counted too. Each body is
    // its own URL, so a handed body names its source.
    void Retrieve(const std::string& URL, Stream& destination) override
    {
        fetched.push_back(URL);
        if (URL == failOn)
            throw Exception("Socket Error # 111\r\nConnection refused.");
        destination.Write(URL.data(), URL.size());
    }
    std::vector<std::string> fetched;
    std::string failOn;
};

class SourcesTest : public ::testing::Test {
protected:
    // The clock lambda reads now when it is called, so tests can move now at any point. clock_ is
    // declared last, so it is constructed after the other members.
    SourcesTest() : clock_([this] { return now; })
    {
        AddBuiltInSources(sources.RSSSourceList(), "feeds.example:8315");
        sources.Retriever = &retriever;
        sources.OnRSSDataRetrieved = [this](TRSSSources& sender, Stream& stream) {
            EXPECT_EQ(&sender, &sources);
            // The stream stands at the end of what the retriever wrote.
            EXPECT_EQ(stream.Position(), stream.Size());
            // The cast requires the handed stream to be a MemoryStream.
            handed.push_back(static_cast<MemoryStream&>(stream).Text());
            // Throws after recording the body, so the body appears in handed while its source
            // stays unstamped.
            if (handed.back() == raiseFor)
                throw std::runtime_error("handler failed");
        };
    }

    std::string url(int index) { return sources.RSSSourceList().Items(index).URL; }
    TDateTime stamp(int index) { return sources.RSSSourceList().Items(index).LastRetrieved; }

    // TDateTime counts days, so one second is 1.0/86400.
    TDateTime now = EncodeDateTime(2026, 12, 16, 10, 0, 0);
    TRSSSources sources;
    FakeRetriever retriever;
    std::vector<std::string> handed;
    std::string raiseFor;

private:
    ClockOverride clock_;
};

} // namespace

TEST_F(SourcesTest, BuiltInSourcesInTheirOrder)
{
    const char* feeds[] = {"InternetWatch", "Biztech",     "NikkeiIT", "HotWired",
                           "ZDNet",         "InternetCom", "Linux24",  "Ascii24"};
    ASSERT_EQ(sources.RSSSourceList().Count(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(url(i), std::string("http://feeds.example:8315/rss/rdf.cgi?") + feeds[i]);
        EXPECT_EQ(sources.RSSSourceList().Items(i).UpdateFrequency, 0);
        // 0.0 marks a source that was never retrieved.
        EXPECT_EQ(stamp(i), 0.0);
    }
    EXPECT_EQ(&sources.RSSSourceList().Owner(), &sources);
}

TEST_F(SourcesTest, EveryCycleFetchesAllEightInOrderAndStampsAfterTheHandler)
{
    // Wraps the fixture's handler and advances now by one second after each body. Stamp i equals
    // 10:00:(i+1) only if the stamp is taken after the handler returns.
    sources.OnRSSDataRetrieved = [this, inner = sources.OnRSSDataRetrieved](TRSSSources& s,
                                                                            Stream& stream) {
        inner(s, stream);
        now += 1.0 / 86400; // each handler takes a second
    };
    sources.RetrieveAll();
    ASSERT_EQ(handed.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(handed[i], url(i));
        EXPECT_DOUBLE_EQ(stamp(i), EncodeDateTime(2026, 12, 16, 10, 0, i + 1));
    }
    sources.RetrieveAll();
    EXPECT_EQ(handed.size(), 16u);
}

TEST_F(SourcesTest, DueTestAtTheMinuteBoundary)
{
    TRSSSourceItem& source = sources.RSSSourceList().Items(0);
    // Due 30 minutes after the last retrieval. 29:59 is not due and 30:01 is; exactly 30:00 is
    // left untested.
    source.UpdateFrequency = 30;
    source.LastRetrieved = EncodeDateTime(2026, 12, 16, 10, 0, 0);
    const struct {
        int minute, second;
        bool due;
    } cases[] = {{0, 0, false}, {29, 59, false}, {30, 1, true}, {45, 0, true}};
    for (const auto& c : cases) {
        now = EncodeDateTime(2026, 12, 16, 10, c.minute, c.second);
        EXPECT_EQ(source.IsDue(), c.due) << c.minute << ":" << c.second;
    }
    source.UpdateFrequency = 0;
    now = source.LastRetrieved;
    EXPECT_TRUE(source.IsDue()); // equality counts as due
}

TEST_F(SourcesTest, AFailedFetchEndsTheCycleAndKeepsTheEarlierStamps)
{
    // The third fetch throws. The first two sources keep their stamps, and the thrown Exception
    // stops the cycle before source 3.
    retriever.failOn = url(2);
    EXPECT_THROW(sources.RetrieveAll(), Exception);
    EXPECT_EQ(retriever.fetched.size(), 3u);
    EXPECT_EQ(handed, (std::vector<std::string>{url(0), url(1)}));
    EXPECT_EQ(stamp(1), now);
    EXPECT_EQ(stamp(2), 0.0);
    EXPECT_EQ(stamp(3), 0.0);
}

TEST_F(SourcesTest, ARaisingHandlerLeavesItsSourceUnstamped)
{
    raiseFor = url(1);
    EXPECT_THROW(sources.RetrieveAll(), std::runtime_error);
    EXPECT_EQ(stamp(0), now);
    EXPECT_EQ(stamp(1), 0.0);
    // The handler's exception also ends the cycle, after two fetches.
    EXPECT_EQ(retriever.fetched.size(), 2u);
}

TEST_F(SourcesTest, WithoutAHandlerEverySourceIsStillFetchedAndStamped)
{
    sources.OnRSSDataRetrieved = nullptr;
    sources.RetrieveAll();
    EXPECT_EQ(retriever.fetched.size(), 8u);
    EXPECT_EQ(stamp(7), now);
}

TEST_F(SourcesTest, WithoutARetrieverNothingHappensEvenForAnEmptyList)
{
    // The missing retriever is reported before the list is looked at, so even an empty list
    // raises.
    sources.Retriever = nullptr;
    for (bool empty : {false, true}) {
        if (empty)
            sources.RSSSourceList().Clear();
        try {
            sources.RetrieveAll();
            FAIL();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, "No RSS Retriever Assigned");
        }
    }
    EXPECT_TRUE(handed.empty());
}

TEST_F(SourcesTest, AnEmptyListFetchesNothing)
{
    sources.RSSSourceList().Clear();
    sources.RetrieveAll();
    EXPECT_TRUE(retriever.fetched.empty());
    EXPECT_TRUE(handed.empty());
}

TEST_F(SourcesTest, ASourceAddedDuringACycleWaitsForTheNext)
{
    sources.OnRSSDataRetrieved = [this](TRSSSources&, Stream&) {
        // Adds one source during the first cycle only. That cycle still makes 8 fetches, and the
        // next makes 9, for 17 in all.
        if (sources.RSSSourceList().Count() == 8)
            sources.RSSSourceList().Add().URL = "http://late.example/feed";
    };
    sources.RetrieveAll();
    EXPECT_EQ(retriever.fetched.size(), 8u);
    sources.RetrieveAll();
    EXPECT_EQ(retriever.fetched.size(), 17u);
    EXPECT_EQ(retriever.fetched.back(), "http://late.example/feed");
}

TEST_F(SourcesTest, WritingTheListCopiesUrlsAndFrequencies)
{
    TRSSSources other;
    TRSSSourceItem& only = other.RSSSourceList().Add();
    only.URL = "http://one.example/";
    only.UpdateFrequency = 15;
    // The copy replaces the eight built-in sources with the single source.
    sources.SetRSSSourceList(other.RSSSourceList());
    ASSERT_EQ(sources.RSSSourceList().Count(), 1);
    EXPECT_EQ(url(0), "http://one.example/");
    EXPECT_EQ(sources.RSSSourceList().Items(0).UpdateFrequency, 15);
}
