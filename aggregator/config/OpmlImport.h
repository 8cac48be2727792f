#pragma once

#include <filesystem>
#include <ostream>

void ImportOpml(const std::filesystem::path& opmlFile, const std::filesystem::path& configFile,
                bool force, std::ostream& report);
