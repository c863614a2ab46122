#pragma once

#include "store.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::standin {

// One block of an event stream as a script gives it.
struct ScriptEvent {
    std::string event;              // empty: a block with data only
    std::optional<std::string> data;
    std::optional<std::string> raw; // sent unchanged instead of a formatted block
    int delay_ms = 0;
};

// How a test wants one route to behave. See README.md for the file format.
struct Override {
    std::optional<int> status;
    std::optional<std::string> body;
    std::string content_type = "application/json";
    std::optional<int> code;
    std::optional<std::string> msg;
    std::optional<ojson> data;
    int delay_ms = 0;
    bool hold = false;
    int hold_ms = 0;  // 0 with hold: until the stand-in stops
    bool close = false;
    std::optional<std::string> fatal;
    std::vector<std::string> state_lines;
    std::optional<std::vector<ScriptEvent>> events;
    std::string end;  // streams: "finish" (default), "hold", "close"
    bool heartbeat = true;
};

struct StartScript {
    int delay_ms = 0;
    ojson merge = ojson::object();
    std::optional<std::vector<std::string>> lines;
    std::vector<std::string> after;
};

// The file named by QUORVANE_STANDIN_SCRIPT, read again whenever it changes so that a test may
// rewrite it while the stand-in runs. A file that cannot be read leaves the last good script.
class Script {
public:
    explicit Script(std::optional<std::filesystem::path> path);

    std::optional<Override> match(const std::string& method, const std::string& path);
    StartScript start();
    int number(const std::string& key, int fallback);

private:
    struct Rule {
        std::string method;
        std::string path;
        bool prefix = false;
        std::optional<int> times;
        int used = 0;
        Override value;
    };
    void refresh_locked();

    std::optional<std::filesystem::path> path_;
    std::filesystem::file_time_type seen_{};
    std::uintmax_t seen_size_ = 0;
    std::mutex mutex_;
    ojson doc_ = ojson::object();
    std::vector<Rule> rules_;
};

}  // namespace qv::standin
