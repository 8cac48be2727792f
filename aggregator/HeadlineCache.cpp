#include "HeadlineCache.h"

#include "Exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <toml++/toml.h>
#include <unistd.h>

namespace {

std::string Quoted(const std::filesystem::path& file)
{
    return "\"" + file.string() + "\"";
}

// Closes the descriptor and removes the temporary file unless the rename took it.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& beside) : name_(beside.string() + ".XXXXXX")
    {
        fd_ = ::mkstemp(name_.data());
        if (fd_ < 0)
            throw Exception("cannot write " + Quoted(beside) + ": " + std::strerror(errno));
    }
    ~TemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!renamed_)
            ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // errno of the first failure, 0 when all went to disk.
    int Write(const std::string& bytes)
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return wrote < 0 ? errno : ENOSPC;
            done += static_cast<std::size_t>(wrote);
        }
        if (::fsync(fd_) != 0)
            return errno;
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

    int RenameTo(const std::filesystem::path& file)
    {
        if (::rename(name_.c_str(), file.c_str()) != 0)
            return errno;
        renamed_ = true;
        return 0;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool renamed_ = false;
};

std::string StringAt(const toml::table& table, const char* key)
{
    return table[key].value_or(std::string());
}

} // namespace

std::filesystem::path DefaultCachePath()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base;
    if (cache && *cache == '/')
        base = cache;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".cache";
    else
        base = std::filesystem::temp_directory_path();
    return base / "ombrel" / "aggregator-cache.toml";
}

CacheContents LoadCache(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        return {};
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << file.string() << ":" << e.source().begin.line << ":" << e.source().begin.column
              << ": " << e.description();
        throw Exception("the headline cache cannot be read: " + where.str());
    }
    CacheContents contents;
    if (const toml::array* upstreams = root["upstream"].as_array())
        for (const toml::node& node : *upstreams) {
            const toml::table* entry = node.as_table();
            if (!entry || StringAt(*entry, "url").empty())
                continue;
            CachedUpstream& upstream = contents[StringAt(*entry, "url")];
            upstream.etag = StringAt(*entry, "etag");
            upstream.lastModified = StringAt(*entry, "last_modified");
            upstream.refreshed = (*entry)["refreshed"].value_or(std::int64_t{0});
            if (const toml::array* items = (*entry)["item"].as_array())
                for (const toml::node& itemNode : *items) {
                    const toml::table* item = itemNode.as_table();
                    if (!item)
                        continue;
                    Headline headline;
                    headline.title = StringAt(*item, "title");
                    headline.link = StringAt(*item, "link");
                    headline.description = StringAt(*item, "description");
                    headline.date = (*item)["date"].value<std::int64_t>();
                    headline.sharedLink = (*item)["shared_link"].value_or(false);
                    if (!headline.title.empty() && !headline.link.empty())
                        upstream.headlines.push_back(std::move(headline));
                }
        }
    return contents;
}

void SaveCache(const std::filesystem::path& file, const CacheContents& contents)
{
    toml::array upstreams;
    for (const auto& [url, upstream] : contents) {
        toml::array items;
        for (const Headline& headline : upstream.headlines) {
            toml::table item{{"title", headline.title},
                             {"link", headline.link},
                             {"description", headline.description}};
            if (headline.date)
                item.insert("date", *headline.date);
            if (headline.sharedLink)
                item.insert("shared_link", true);
            items.push_back(std::move(item));
        }
        upstreams.push_back(toml::table{{"url", url},
                                        {"etag", upstream.etag},
                                        {"last_modified", upstream.lastModified},
                                        {"refreshed", upstream.refreshed},
                                        {"item", std::move(items)}});
    }
    std::ostringstream text;
    text << "# The last good headlines of ombrel-aggregator's upstreams; rewritten as a whole.\n"
         << toml::table{{"upstream", std::move(upstreams)}} << "\n";
    WriteFileAtomically(file, text.str());
}

void WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        throw Exception("cannot write " + Quoted(file) + ": " + error.message());
    TemporaryFile temporary(file);
    int failure = temporary.Write(bytes);
    if (failure == 0)
        failure = temporary.RenameTo(file);
    if (failure != 0)
        throw Exception("cannot write " + Quoted(file) + ": " + std::strerror(failure) +
                        "; the previous copy stays");
}
