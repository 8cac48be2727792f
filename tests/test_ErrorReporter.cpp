#include "ErrorReporter.h"
#include "Exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Records what would be shown and puts the previous reporter back afterwards.
class RecordingReporter {
public:
    RecordingReporter()
        : previous_(
              SetErrorReporter([this](const std::string& message) { shown.push_back(message); })) {}
    ~RecordingReporter() { SetErrorReporter(std::move(previous_)); }

    std::vector<std::string> shown;

private:
    ErrorReporter previous_;
};

} // namespace

TEST(RunGuarded, ShowsTheMessageOfWhateverEscapes) {
    RecordingReporter reporter;
    RunGuarded([] { throw Exception("No RSS Retriever Assigned"); });
    RunGuarded([] { throw std::runtime_error("bad page"); });
    RunGuarded([] { throw 42; });
    EXPECT_EQ(reporter.shown,
              (std::vector<std::string>{"No RSS Retriever Assigned", "bad page", "Unknown error"}));
}

TEST(RunGuarded, ShowsNothingWhenTheBodyReturns) {
    RecordingReporter reporter;
    int runs = 0;
    RunGuarded([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(reporter.shown.empty());
}
