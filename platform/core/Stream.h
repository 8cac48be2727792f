#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Byte streams with a position: reads and writes start at the position and move it.
class Stream {
public:
    enum class Origin { Beginning, Current, End };

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes all count bytes or raises.
    virtual void Write(const void* buffer, std::size_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, Origin origin) = 0;

    std::int64_t Position() { return Seek(0, Origin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, Origin::Beginning); }
    std::int64_t Size();

    // Copies the whole of source, from its start, to this stream's position;
    // afterwards source stands at its end.
    void CopyFrom(Stream& source);
};

class MemoryStream : public Stream {
public:
    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, Origin origin) override;

    const std::vector<char>& Data() const { return data_; }
    std::string Text() const { return std::string(data_.begin(), data_.end()); }

private:
    std::vector<char> data_;
    std::size_t position_ = 0;
};

class FileStream : public Stream {
public:
    enum class Mode {
        // Creates the file anew, truncating an earlier one, readable and writable by its owner
        // alone; a symbolic link is never followed.
        Create,
        // Opens an existing file for reading.
        OpenRead
    };

    // Raises "ファイル %s を作成できません" or "ファイル %s は開けません" with the name.
    FileStream(const std::string& name, Mode mode);
    ~FileStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, Origin origin) override;

private:
    std::string name_;
    int fd_ = -1;
};
