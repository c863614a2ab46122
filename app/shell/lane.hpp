#pragma once

#include <cstddef>

namespace qv::shell {

// Which threads of the worker pool may run a command's body: the peer it waits on.
enum class Lane {
    // Waits on no other process, no user and no network: at most on the application's own small
    // files reaching the disk (settings, notifications, templates are synced as they are saved).
    // Run by the core threads, which nothing slow can hold.
    Quick,
    // The others may wait for as long as it takes, each on the peer it names: a task gets a thread
    // of its own up to its lane's share of the waiting threads, and waits its turn beyond it, so a
    // peer that hangs holds only its own share.
    Daemon,
    KnowledgeBase,
    OutsideHosts,  // downloads, update checks, lookups through a proxy
    LocalWork,     // file reads and writes the caller names, dialogs, windows (conversions wait on the daemon)
};
inline constexpr std::size_t kWaitingLanes = 4;

}  // namespace qv::shell
