/*
 * Replaces a file by writing a temporary file beside it, which mkostemp makes 0600, setting its
 * permissions, writing all of content, flushing and closing it, renaming it over the target, then
 * flushing the folder. Descriptor and TemporaryName guard that sequence: any Fail throws out of
 * Write, which closes the descriptor and unlinks the temporary file until Release marks the rename
 * done. The public functions differ only in the Kind they pass. Kept and Usual follow symbolic
 * links and copy the replaced file's permissions. Private keeps 0600. Own writes the path itself,
 * after OwnFileProblem finds nothing against it.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A descriptor closed on every path out.
class Descriptor {
public:
    // Takes ownership of fd. A negative value, as mkostemp or open return on failure, is held but
    // never closed.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    // close() reports what a delayed write failed with; the descriptor is gone either way.
    int Close()
    {
        const int result = ::close(fd_);
        // Marking it closed keeps the destructor from closing the number again, when it may
        // already belong to another open file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryName {
public:
    explicit TemporaryName(std::string name) : name_(std::move(name)) {}
    ~TemporaryName()
    {
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const std::string& Get() const { return name_; }
    // An empty name disarms the destructor. It is called only once the rename has succeeded, when
    // the temporary name no longer exists.
    void Release() { name_.clear(); }

private:
    std::string name_;
};

[[noreturn]] void Fail(const std::filesystem::path& file, int error)
{
    throw std::system_error(error, std::generic_category(), file.string() + ": cannot be written");
}

// Where a chain of symbolic links ends: a link kept in another place (a dotfiles folder)
// stays a link, and its target gets the new content.
std::filesystem::path LinkTarget(const std::filesystem::path& link)
{
    std::filesystem::path file = link;
    std::error_code error;
    // At most 40 links are followed, so a loop of links ends. An error in reading a link stops at
    // the path reached so far. A relative target is taken from the link's own folder: a link
    // a/b.toml to ../c/b.toml leads to a/../c/b.toml.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(file, error); ++hops) {
        const std::filesystem::path target = std::filesystem::read_symlink(file, error);
        if (error)
            break;
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file;
}

// Read without changing it, which umask() cannot do.
mode_t CurrentUmask()
{
    // The Umask line holds octal digits, so 0027 reads as 027. Without the file or the line, 022
    // is assumed.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Makes folder and its missing parents, with mode (as the umask leaves it).
void MakeFolders(const std::filesystem::path& file, const std::filesystem::path& folder,
                 mode_t mode)
{
    struct stat status {};
    // Parents are made before children, and the recursion stops at the first folder that exists.
    // EEXIST is accepted in case the folder appears in between. A failure names file, not the
    // folder.
    if (::stat(folder.c_str(), &status) == 0)
        return;
    if (folder.has_parent_path() && folder.parent_path() != folder)
        MakeFolders(file, folder.parent_path(), mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        Fail(file, errno);
}

std::string FolderProblem(const std::filesystem::path& folder)
{
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        return {};
    if (status.st_uid != ::geteuid())
        return "its folder " + folder.string() + " belongs to another account";
    if ((status.st_mode & 022) != 0)
        return "its folder " + folder.string() + " can be written by other accounts";
    return {};
}

enum class Kind { Kept, Usual, Private, Own };

void Write(const std::filesystem::path& link, std::string_view content, Kind kind)
{
    // Own keeps the path as given, so that OwnFileProblem's lstat sees a symbolic link and refuses
    // it instead of following it.
    const std::filesystem::path file = kind == Kind::Own ? link : LinkTarget(link);
    std::filesystem::path folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    // The folder must exist before mkostemp, since the temporary file goes into it.
    MakeFolders(file, folder, kind == Kind::Usual ? 0777 : 0700);
    if (kind == Kind::Own) {
        if (const std::string problem = OwnFileProblem(file); !problem.empty())
            throw std::system_error(EPERM, std::generic_category(),
                                    file.string() + ": cannot be written: " + problem);
    }

    // mkostemp makes the file 0600: what it is given to hold is never open to others.
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    // The temporary file sits beside the target, so the rename stays on one filesystem.
    Descriptor out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (out.Get() < 0)
        Fail(file, errno);
    TemporaryName temporary(pattern);
    struct stat existing {};
    // Kept with no existing file takes none of these branches and stays 0600.
    if (kind == Kind::Private || kind == Kind::Own) {
        // 0600 as made, whatever the file it replaces allowed.
    } else if (::stat(file.c_str(), &existing) == 0) {
        // The mask 07777 keeps the replaced file's permission, setuid, setgid and sticky bits, and
        // drops its file type bits.
        if (::fchmod(out.Get(), existing.st_mode & 07777) != 0)
            Fail(file, errno);
    } else if (kind == Kind::Usual) {
        // fchmod ignores the umask, so it is applied here: with umask 022 the file gets 0644.
        if (::fchmod(out.Get(), 0666 & ~CurrentUmask()) != 0)
            Fail(file, errno);
    }

    for (std::size_t written = 0; written < content.size();) {
        // write may store less than asked. The loop goes on from where it stopped and retries a
        // call that a signal interrupted.
        const ssize_t n = ::write(out.Get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(file, errno);
        written += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the name can point at it. When fsync fails, Close is
    // skipped and the destructor closes the file.
    if (::fsync(out.Get()) != 0 || out.Close() != 0)
        Fail(file, errno);
    if (::rename(temporary.Get().c_str(), file.c_str()) != 0)
        Fail(file, errno);
    temporary.Release();

    // The rename itself reaches the disk with the folder.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new file is already in place, so a folder that cannot be opened or flushed
    // does not fail the write.
    if (directory.Get() >= 0)
        ::fsync(directory.Get());
}

} // namespace

void WriteFileAtomically(const std::filesystem::path& link, std::string_view content,
                         NewFileMode mode)
{
    // OwnerOnly maps to Kept: an existing file keeps its permissions and a new one stays 0600.
    Write(link, content, mode == NewFileMode::Usual ? Kind::Usual : Kind::Kept);
}

void WritePrivateFileAtomically(const std::filesystem::path& file, std::string_view content)
{
    Write(file, content, Kind::Private);
}

void WriteOwnFileAtomically(const std::filesystem::path& file, std::string_view content)
{
    Write(file, content, Kind::Own);
}

// The folder is judged first. lstat then examines the path itself without following a link, and a
// file that does not exist yet is no problem.
std::string OwnFileProblem(const std::filesystem::path& file)
{
    const std::filesystem::path folder =
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    if (std::string problem = FolderProblem(folder); !problem.empty())
        return problem;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0)
        return {};
    if (S_ISLNK(status.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(status.st_mode))
        return "it is not a regular file";
    if (status.st_uid != ::geteuid())
        return "it belongs to another account";
    return {};
}
