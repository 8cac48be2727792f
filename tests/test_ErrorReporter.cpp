#include "ErrorReporter.h"
#include "Exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

TEST(RunGuarded, ShowsTheMessageOfWhateverEscapes)
{
    std::vector<std::string> shown;
    ExceptionReporterOverride record([&](const std::string& message) { shown.push_back(message); });
    RunGuarded([] { throw Exception("No RSS Retriever Assigned"); });
    RunGuarded([] { throw std::runtime_error("bad page"); });
    RunGuarded([] { throw 42; });
    EXPECT_EQ(shown,
              (std::vector<std::string>{"No RSS Retriever Assigned", "bad page", "Unknown error"}));
}

TEST(RunGuarded, ShowsNothingWhenTheBodyReturns)
{
    std::vector<std::string> shown;
    ExceptionReporterOverride record([&](const std::string& message) { shown.push_back(message); });
    int runs = 0;
    RunGuarded([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(shown.empty());
}
