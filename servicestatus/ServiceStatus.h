#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The service's status document, /status.json: its configuration file, its notifications and
// each name with its feeds. The service writes it; `ombrel-aggregator --status` and the settings
// window read it.
struct ServiceStatus {
    enum class State { Waiting, Fetching, Ok, Failed };

    struct Feed {
        std::string url;
        std::string title;           // the feed's own, once read
        std::int64_t refreshed = 0;  // seconds since 1970 of the last good fetch; 0: none yet
        std::int64_t attempted = 0;  // of the last fetch, good or not; 0: none yet
        std::uint64_t headlines = 0; // as last read
        State state = State::Waiting;
        bool repaired = false; // the last document read was not well-formed, and was mended
        std::string error;     // of the last fetch, empty when it went well
        std::string problem;   // its kind, as ProblemName names it
    };

    struct Name {
        std::string name;
        std::uint64_t headlines = 0; // served
        std::vector<Feed> feeds;
    };

    struct Config {
        std::string file;
        std::int64_t loaded = 0; // seconds since 1970 of the last good read
        std::string error;       // why the file on disk is not what is served
        std::string exposed;     // why a file with a password stays readable by others
    };

    std::int64_t pid = 0;
    Config config;
    std::string notificationError; // why new headlines cannot be announced on the desktop
    bool samples = false;          // the sample feeds are served, for want of a configuration
    std::vector<Name> names;

    std::string ToJson() const;
    // Raises Exception when the text is not a status document.
    static ServiceStatus Parse(const std::string& json);
};
