/*
 * Reads the kernel's /proc files to describe processes, walk the tree below a given pid, and read
 * resident memory. proc_info is the parser the other functions build on. descendants snapshots
 * every numeric /proc entry once into a parent-to-children map and walks that map.
 * descendant_named and alive interpret these results.
 */
#include "process_tree.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qv::e2e {

std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The name lies between the first ( and the last ), since a command name may hold spaces or
    // parentheses. For 1234 (a b) S 1 ..., the name is a b, the state S and the ppid 1.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.size() < close + 4) return std::nullopt;
    ProcInfo info;
    info.pid = pid;
    info.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> info.state >> info.ppid;
    if (!rest) return std::nullopt;
    return info;
}

std::vector<ProcInfo> descendants(pid_t root) {
    std::multimap<pid_t, ProcInfo> by_parent;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends between the listing and the read returns nothing and is skipped.
        if (auto info = proc_info(static_cast<pid_t>(std::stol(name))); info && info->state != 'Z') {
            by_parent.emplace(info->ppid, *info);
        }
    }
    std::vector<ProcInfo> out;
    std::vector<pid_t> parents{root};
    // Breadth first; a process tree is finite and each pid is visited once.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        auto [first, last] = by_parent.equal_range(parents[i]);
        for (auto it = first; it != last; ++it) {
            out.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return out;
}

pid_t descendant_named(pid_t root, const std::string& name) {
    for (const auto& p : descendants(root)) {
        if (p.name == name) return p.pid;
    }
    return 0;
}

bool alive(pid_t pid) {
    auto info = proc_info(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

std::optional<long> rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // For VmRSS:   1234 kB, stol skips the spaces and stops at the unit, giving 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

}  // namespace qv::e2e
