/*
 * Stream builds Position, SetPosition, Size and CopyFrom on the three virtuals. MemoryStream keeps
 * its bytes in a vector. FileStream wraps a POSIX descriptor, retries interrupted calls and raises
 * Exception on any other failure.
 */
#include "Stream.h"

#include "Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::int64_t Stream::Size()
{
    // Seeking to the end moves the position, so it is put back: at 10 in a 100-byte stream, Size
    // returns 100 and the position is 10 again.
    const std::int64_t here = Position();
    const std::int64_t end = Seek(0, Origin::End);
    SetPosition(here);
    return end;
}

void Stream::CopyFrom(Stream& source)
{
    // Reading runs in 64 KiB chunks until Read returns 0; a failing Write raises and leaves the
    // copy partial.
    source.SetPosition(0);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const std::size_t got = source.Read(buffer.data(), buffer.size());
        if (got == 0)
            break;
        Write(buffer.data(), got);
    }
}

std::size_t MemoryStream::Read(void* buffer, std::size_t count)
{
    // A position moved past the end by Seek reads as the end.
    if (position_ >= data_.size())
        return 0;
    const std::size_t n = std::min(count, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

void MemoryStream::Write(const void* buffer, std::size_t count)
{
    if (count == 0)
        return;
    // Writing at 5 into 2 bytes of data grows it to 5 + count, and resize leaves bytes 2 to 4 as
    // zero.
    if (position_ + count > data_.size())
        data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
}

std::int64_t MemoryStream::Seek(std::int64_t offset, Origin origin)
{
    // A negative sum is clamped, so Seek(-5, Current) at 3 leaves the position at 0.
    std::int64_t base = 0;
    if (origin == Origin::Current)
        base = static_cast<std::int64_t>(position_);
    else if (origin == Origin::End)
        base = static_cast<std::int64_t>(data_.size());
    // Like a file, a memory stream may be positioned past its end; a later write fills the gap.
    position_ = static_cast<std::size_t>(std::max<std::int64_t>(0, base + offset));
    return static_cast<std::int64_t>(position_);
}

FileStream::FileStream(const std::string& name, Mode mode) : name_(name)
{
    if (mode == Mode::Create) {
        // O_NOFOLLOW makes the open fail when name is a symbolic link; 0600 applies only to a file
        // this call creates.
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw Exception(FormatMessage("ファイル %s を作成できません", name));
        // One left by an earlier version may still be open to others: closed before a byte
        // is written.
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && (info.st_mode & 077) != 0)
            ::fchmod(fd_, info.st_mode & 0700);
    } else {
        fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        // Opening a directory read-only can succeed, so one is closed here and reported like a
        // file that will not open.
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0)
            throw Exception(FormatMessage("ファイル %s は開けません", name));
    }
}

FileStream::~FileStream()
{
    ::close(fd_);
}

std::size_t FileStream::Read(void* buffer, std::size_t count)
{
    for (;;) {
        // A call interrupted by a signal is repeated, and 0 means the end.
        const ssize_t got = ::read(fd_, buffer, count);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw Exception("ストリームからの読み込みに失敗しました");
    }
}

void FileStream::Write(const void* buffer, std::size_t count)
{
    const char* at = static_cast<const char*>(buffer);
    while (count > 0) {
        // A short write only advances at. A return of 0 counts as failure so the loop cannot spin.
        const ssize_t put = ::write(fd_, at, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            throw Exception("ストリームへの書き込みに失敗しました");
        at += put;
        count -= static_cast<std::size_t>(put);
    }
}

std::int64_t FileStream::Seek(std::int64_t offset, Origin origin)
{
    const int whence = origin == Origin::Beginning ? SEEK_SET
                       : origin == Origin::Current ? SEEK_CUR
                                                   : SEEK_END;
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0)
        throw Exception("ストリームのシークに失敗しました");
    return at;
}
