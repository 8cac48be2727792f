// Stand-in until the configuration library arrives.
#include "AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

void WriteFileAtomically(const std::filesystem::path& file, std::string_view content)
{
    auto fail = [&file](int error) {
        throw std::system_error(error, std::generic_category(),
                                file.string() + ": cannot be written");
    };
    // create_directories reports no error when the folder already exists.
    std::error_code created;
    std::filesystem::create_directories(file.parent_path(), created);
    if (created)
        fail(created.value());
    // The temporary file sits in the same folder as the target, so the rename stays within one
    // file system and replaces the target in a single step.
    std::string name = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno);
    int error = 0;
    // Repeats after a short write, and retries a write interrupted by a signal.
    for (std::size_t done = 0; done < content.size() && error == 0;) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno != EINTR)
            error = errno;
        else if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // The first error is kept, so a close failure never hides an earlier one.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(name.c_str(), file.c_str()) != 0)
        error = errno;
    // Whatever step failed, the temporary file is removed before raising.
    if (error != 0) {
        ::unlink(name.c_str());
        fail(error);
    }
}
