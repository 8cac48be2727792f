#include "CacheLock.h"

#include "AtomicFile.h"
#include "Exception.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

CacheLock::CacheLock(const std::filesystem::path& cacheFile)
{
    std::error_code ignored;
    const std::filesystem::path folder =
        cacheFile.has_parent_path() ? cacheFile.parent_path() : std::filesystem::path(".");
    // A folder made here is the account's alone, whatever the umask; one of this account's that
    // others could write (an earlier umask of 002) is closed to them: what they may have left
    // there is checked file by file.
    if (std::filesystem::create_directories(folder, ignored))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid() &&
        (status.st_mode & 022) != 0)
        ::chmod(folder.c_str(), status.st_mode & 07755);
    const std::string name = cacheFile.string() + ".lock";
    // Every file of the cache goes where no other account can put one, or a link to one.
    if (const std::string problem = OwnFileProblem(name); !problem.empty())
        throw Exception("the headline cache cannot be kept at " + cacheFile.string() + ": " +
                        problem + "; set XDG_CACHE_HOME to a folder of this account's own");
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw Exception("cannot lock the headline cache: " + name + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw Exception("another ombrel-aggregator is using the headline cache " +
                        cacheFile.string() +
                        "; stop it first, or give this one a cache folder "
                        "of its own (XDG_CACHE_HOME)");
    }
}

CacheLock::~CacheLock()
{
    ::close(fd_);
}
