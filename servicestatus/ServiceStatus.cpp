/*
 * Writes a ServiceStatus out as a JSON document and reads one back. ToJson lays the members out in
 * a fixed shape and writes each feed's state as its name. Parse walks that same shape through
 * Reader, which turns any missing or wrongly kinded member into an Exception naming where it is,
 * such as "names[2].feeds[0].state". States are matched to their names by position in stateNames,
 * so that array has to follow the order of the State enum.
 */
#include "ServiceStatus.h"

#include "Exception.h"

#include <nlohmann/json.hpp>

#include <iterator>

namespace {

// Members in the order they were written, so that a person reading the document finds the
// configuration first and each feed's address before its state.
using Json = nlohmann::ordered_json;

// Indexed by the State value (Waiting 0, Fetching 1, Ok 2, Failed 3). ToJson reads it by that
// index and StateNamed turns a position back into a State, so this order must match the enum's.
constexpr const char* stateNames[] = {"waiting", "fetching", "ok", "failed"};

// Every reading failure ends here, with the same prefix before the detail. Being [[noreturn]] lets
// StateNamed end without a return after its loop.
[[noreturn]] void Malformed(const std::string& detail)
{
    throw Exception("the service's status document cannot be read: " + detail);
}

// A member of an object read from the document, checked for its kind; path names it in errors.
class Reader {
public:
    // Keeps only a reference, so the Json must outlive the Reader. The check here means every item
    // of a list read through List must itself be an object.
    Reader(const Json& object, std::string path) : object_(object), path_(std::move(path))
    {
        if (!object_.is_object())
            Malformed(Where() + " is not an object");
    }

    // The is argument is a predicate such as &Json::is_string. The error then reads "X is missing"
    // or "X is not a string", where X is the member's path.
    const Json& At(const char* key, bool (Json::*is)() const noexcept, const char* kind) const
    {
        const auto found = object_.find(key);
        if (found == object_.end())
            Malformed(Where(key) + " is missing");
        if (!((*found).*is)())
            Malformed(Where(key) + " is not " + kind);
        return *found;
    }
    std::string String(const char* key) const
    {
        return At(key, &Json::is_string, "a string").get<std::string>();
    }
    std::int64_t Integer(const char* key) const
    {
        // A non-negative count also passes is_number_integer, so whole numbers of either sign are
        // accepted here.
        return At(key, &Json::is_number_integer, "a whole number").get<std::int64_t>();
    }
    std::uint64_t Count(const char* key) const
    {
        // A parsed non-negative integer counts as unsigned, so a value such as -1 fails with "is
        // not a count".
        return At(key, &Json::is_number_unsigned, "a count").get<std::uint64_t>();
    }
    bool Flag(const char* key) const
    {
        return At(key, &Json::is_boolean, "true or false").get<bool>();
    }
    Reader Object(const char* key) const
    {
        return Reader(At(key, &Json::is_object, "an object"), Where(key));
    }
    // Each item of the list at key, as an object.
    template <typename Read> void List(const char* key, Read read) const
    {
        const Json& list = At(key, &Json::is_array, "a list");
        for (std::size_t k = 0; k < list.size(); ++k)
            read(Reader(list[k], Where(key) + "[" + std::to_string(k) + "]"));
    }
    // With path "config" and key "file" this gives "config.file". With an empty path it gives just
    // the key. With no key and an empty path it gives "the document".
    std::string Where(const char* key = nullptr) const
    {
        const std::string where = key ? (path_.empty() ? key : path_ + "." + key) : path_;
        return where.empty() ? "the document" : where;
    }

private:
    const Json& object_;
    std::string path_;
};

// Looks the name up by a linear search over stateNames. Any other text, for example "paused",
// raises an error that quotes both the text and its path.
ServiceStatus::State StateNamed(const std::string& name, const std::string& where)
{
    for (std::size_t k = 0; k < std::size(stateNames); ++k)
        if (name == stateNames[k])
            return static_cast<ServiceStatus::State>(k);
    Malformed(where + " is \"" + name + "\", no state of a feed");
}

} // namespace

// Each feed carries all nine of its members, and its state is written as its name. A name holds
// its headline count and its feeds.
std::string ServiceStatus::ToJson() const
{
    Json list = Json::array();
    for (const Name& name : names) {
        Json feeds = Json::array();
        for (const Feed& feed : name.feeds)
            feeds.push_back({{"url", feed.url},
                             {"title", feed.title},
                             {"refreshed", feed.refreshed},
                             {"attempted", feed.attempted},
                             {"headlines", feed.headlines},
                             {"state", stateNames[static_cast<std::size_t>(feed.state)]},
                             {"repaired", feed.repaired},
                             {"error", feed.error},
                             {"problem", feed.problem}});
        list.push_back({{"name", name.name}, {"headlines", name.headlines}, {"feeds", feeds}});
    }
    const Json document{{"pid", pid},
                        {"config",
                         {{"file", config.file},
                          {"loaded", config.loaded},
                          {"error", config.error},
                          {"exposed", config.exposed}}},
                        {"notifications", {{"error", notificationError}}},
                        {"samples", samples},
                        {"names", list}};
    // Text that is not UTF-8 (a server's error message) is mended rather than refused.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

ServiceStatus ServiceStatus::Parse(const std::string& json)
{
    Json document;
    try {
        document = Json::parse(json);
    } catch (const Json::parse_error& e) {
        // What follows nlohmann's tag ("[json.exception.parse_error.101] ") is for people.
        const std::string what = e.what();
        // If the message has no "] ", the whole message is kept.
        Malformed(what.substr(what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2));
    }
    // The empty path makes top-level errors read "pid is missing", or "the document is not an
    // object" when the text parses to something else.
    const Reader top(document, "");
    ServiceStatus status;
    status.pid = top.Integer("pid");
    const Reader config = top.Object("config");
    // The braces fill Config in its field order: file, loaded, error, exposed.
    status.config = {config.String("file"), config.Integer("loaded"), config.String("error"),
                     config.String("exposed")};
    status.notificationError = top.Object("notifications").String("error");
    status.samples = top.Flag("samples");
    top.List("names", [&](const Reader& each) {
        Name& name = status.names.emplace_back();
        name.name = each.String("name");
        name.headlines = each.Count("headlines");
        each.List("feeds", [&](const Reader& item) {
            Feed& feed = name.feeds.emplace_back();
            feed.url = item.String("url");
            feed.title = item.String("title");
            feed.refreshed = item.Integer("refreshed");
            feed.attempted = item.Integer("attempted");
            feed.headlines = item.Count("headlines");
            // Read as a string first, so an unknown state name is reported with the member's path.
            feed.state = StateNamed(item.String("state"), item.Where("state"));
            feed.repaired = item.Flag("repaired");
            feed.error = item.String("error");
            feed.problem = item.String("problem");
        });
    });
    return status;
}
