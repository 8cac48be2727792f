#include "RealWorldUpstreams.h"

#include "BuiltInFeedNames.h"

#include <fstream>
#include <iterator>

namespace {

const char* const kFeeds[] = {"rssparser_guardian.rss", "rssparser_reddit.rss",
                              "rome_xml_slashdot.xml",  "feedjira_TechCrunch.xml",
                              "rome_rss_1.0.xml",       "rssparser_heraldsun.rss",
                              "rome_index.rss",         "rssparser_narro.rss"};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty document, which is still served with 200.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

LoopbackServer::Handler RealWorldUpstreams::Serving(const std::string& folder)
{
    std::map<std::string, std::string> documents;
    for (const char* name : kFeeds)
        documents["/" + std::string(name)] = ReadFile(folder + "/" + name);
    return [documents](const std::string& request) {
        const auto found = documents.find(LoopbackServer::TargetOf(request));
        return found == documents.end() ? LoopbackServer::Respond(404, "Not Found", "")
                                        : LoopbackServer::Respond(200, "OK", found->second);
    };
}

RealWorldUpstreams::RealWorldUpstreams(const std::string& folder) : server_(Serving(folder))
{
    // Names and files are paired by position, so kFeeds needs at least as many entries as
    // BuiltInFeedNames has names.
    for (std::size_t i = 0; i < BuiltInFeedNames().size(); ++i)
        sources_[BuiltInFeedNames()[i]] = {server_.Url("/" + std::string(kFeeds[i]))};
}
