#pragma once

#include "FeedService.h"

#include <string>
#include <vector>

// The page on choosing real feeds at "/guide", whatever the service serves; nothing for any other
// path.
std::optional<std::string> GuidePage(const std::string& path);

// The bundled sample feeds (demo/feeds.toml, built in) and the article pages their headlines
// link to: what the service offers before the user has configured it, and offline.
class DemoFeeds : public FeedService {
public:
    // why names the reason the samples are served, for the status page. With guide, every
    // feed begins with a headline on choosing real feeds, linking to the page "/guide".
    DemoFeeds(std::string why, bool guide);

    Document Feed(const std::string& name, const std::string& base) const override;
    std::string StatusPage(const std::string& base) const override;
    // "/articles/<name>/<n>", and "/guide".
    std::optional<std::string> Page(const std::string& path,
                                    const std::string& base) const override;

private:
    struct Sample {
        std::string name;
        std::string title;
        std::string description;
        std::vector<std::string> headlines;
    };

    const Sample* Find(const std::string& name) const;

    std::string why_;
    bool guide_;
    std::string guideTitle_;
    std::string guideDescription_;
    std::vector<Sample> samples_;
};
