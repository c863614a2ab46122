#pragma once

// What /proc tells about the processes a test started and the ones they started in turn.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::e2e {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = 0;
    std::string name;  // the command name, as the kernel keeps it (15 characters at most)
};

std::optional<ProcInfo> proc_info(pid_t pid);
// Every living process below `root`, parents before their children; zombies are left out.
std::vector<ProcInfo> descendants(pid_t root);
// The first living process below `root` whose command name is `name`; 0 when there is none.
pid_t descendant_named(pid_t root, const std::string& name);
// Exists and has not ended (a zombie has ended).
bool alive(pid_t pid);
// Resident memory in KiB, from VmRSS; nothing when the process is gone.
std::optional<long> rss_kib(pid_t pid);

}  // namespace qv::e2e
