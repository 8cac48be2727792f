#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// Makes a fresh, empty folder the current one and, on leaving, puts the previous current folder
// back and removes the scratch folder, also when a check failed.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag) : previous_(std::filesystem::current_path())
    {
        // A name nobody can guess or make first: the folder is private from its first moment.
        std::string name =
            (std::filesystem::temp_directory_path() / ("ombrel-" + tag + "-XXXXXX")).string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("no scratch folder for " + tag);
        path_ = name;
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
