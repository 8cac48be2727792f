#pragma once

#include <filesystem>

// Holds the cache file for one process at a time (a lock file beside it).
class CacheLock {
public:
    explicit CacheLock(const std::filesystem::path& cacheFile);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};
