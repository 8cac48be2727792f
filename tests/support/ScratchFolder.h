#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

// Makes a fresh, empty folder the current one and, on leaving, puts the previous current folder
// back and removes the scratch folder, also when a check failed.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag) : previous_(std::filesystem::current_path())
    {
        path_ = std::filesystem::temp_directory_path() /
                ("ombrel-" + tag + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~ScratchFolder()
    {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};
