#include "ProcessTree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

long ParentOf(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may hold blanks and parentheses; the fields after it do not.
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string state;
    long parent = -1;
    fields >> state >> parent;
    return parent;
}

std::vector<long> DescendantsOf(long pid, const std::vector<long>& excluded)
{
    std::vector<std::pair<long, long>> processes; // (pid, parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            processes.emplace_back(std::stol(name), ParentOf(std::stol(name)));
    }
    std::vector<long> tree{pid};
    for (std::size_t at = 0; at < tree.size(); ++at) {
        for (const auto& [process, parent] : processes) {
            if (parent == tree[at] &&
                std::find(excluded.begin(), excluded.end(), process) == excluded.end())
                tree.push_back(process);
        }
    }
    tree.erase(tree.begin());
    return tree;
}

std::string CommandLineOf(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(file)), {});
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}
