/*
 * Launches the server binary as a child process with its home in a temporary folder, reads its
 * first stdout line for the token and port, and lets tests send JSON requests and read streams
 * over loopback. The constructor must return before any request is made, since `client`, `call`,
 * `ok` and `stream` all take `port_` and `token_` from that first line. `call` returns the whole
 * reply envelope, and `ok` also checks its code and unwraps `data`. `parse_blocks` and `has_event`
 * turn captured stream text into event/data blocks so a test can wait for a named event. Passing a
 * shared `TempDir` lets two instances, run one after the other, see the same records.
 */
#pragma once

// Starts quorvane_server as a real process with its home in a temporary folder and talks to it
// over loopback, as the application does.

#include "fixtures/child_process.hpp"
#include "fixtures/test_paths.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One parsed stream block: its last `event:` value and its `data:` lines joined by newlines.
struct SseBlock {
    std::string event;
    std::string data;
};

// Splits a whole stream text into blocks the way the application reads them.
inline std::vector<SseBlock> parse_blocks(const std::string& text) {
    std::vector<SseBlock> out;
    SseBlock cur;
    bool any = false;
    std::size_t start = 0;
    // Only text up to a newline is read, and a block is kept only when a blank line follows it.
    // For example, "event: save\ndata: {}\n\n" gives one block {save, "{}"}, while the same text
    // without the final blank line gives none.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        if (line.empty()) {
            // `any` stops runs of blank lines, or blocks made only of other fields such as `id:`,
            // from adding empty blocks.
            if (any) out.push_back(cur);
            cur = {};
            any = false;
        } else if (line.rfind("event:", 0) == 0) {
            cur.event = line.substr(line.find_first_not_of(' ', 6));
            any = true;
        } else if (line.rfind("data:", 0) == 0) {
            auto v = line.find_first_not_of(' ', 5);
            // Spaces after the colon are dropped. Several data lines join with "\n", so "data:
            // a\ndata: b\n\n" gives "a\nb".
            cur.data += (cur.data.empty() ? "" : "\n") + (v == std::string::npos ? "" : line.substr(v));
            any = true;
        }
    }
    return out;
}

// Owns one server process for the lifetime of the object. Tests talk to it only through loopback
// and its stdout lines.
class StandIn {
public:
    // `script`, when given, is written to a file named by QUORVANE_STANDIN_SCRIPT.
    explicit StandIn(std::optional<json> script = std::nullopt, const TempDir* shared_home = nullptr)
        : home_(shared_home ? shared_home->path() : own_home_.path()) {
        script_path_ = script_dir_.path() / "script.json";
        // The server's own folder is the `standin` subfolder of the home, and HOME also points at
        // the home.
        ChildProcess::Env env{{"QUORVANE_STANDIN_HOME", (home_ / "standin").string()}, {"HOME", home_.string()}};
        if (script) {
            write_script(*script);
            env["QUORVANE_STANDIN_SCRIPT"] = script_path_.string();
        }
        process_ = std::make_unique<ChildProcess>(bin_dir() / "quorvane_server", std::vector<std::string>{}, env);
        // The state line must arrive within 10 s. It is parsed without throwing, and if it is not
        // an object with `auth`, the token stays empty and the port stays 0.
        auto line = process_->read_line(10s);
        if (!line) throw std::runtime_error("no state line; stderr: " + process_->stderr_text());
        first_line_ = *line;
        auto first = json::parse(*line, nullptr, false);
        if (first.is_object() && first.contains("auth")) {
            token_ = first["auth"];
            port_ = first["port"];
        }
    }

    ChildProcess& process() { return *process_; }
    const std::string& first_line() const { return first_line_; }
    const std::string& token() const { return token_; }
    int port() const { return port_; }
    const std::filesystem::path& home() const { return home_; }

    // The script is written to a `.tmp` sibling file and then renamed over the real file, so it is
    // replaced in one step.
    void write_script(const json& script) {
        auto tmp = script_path_;
        tmp += ".tmp";
        std::ofstream(tmp) << script.dump();
        std::filesystem::rename(tmp, script_path_);
    }

    // `value_or` falls back to the stored token only when no token is given. Passing "" therefore
    // sends an empty Authorization header, which the token tests use.
    httplib::Client client(std::optional<std::string> token = std::nullopt) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_default_headers({{"Authorization", token.value_or(token_)}});
        c.set_read_timeout(10, 0);
        return c;
    }

    // The envelope of an ordinary request; fails the test when the body is not JSON.
    json call(const std::string& method, const std::string& path, const json& body = json::object()) const {
        auto c = client();
        // Any method other than GET or DELETE is sent as a POST with the JSON body.
        httplib::Result r = method == "GET"      ? c.Get(path.c_str())
                            : method == "DELETE" ? c.Delete(path.c_str())
                                                 : c.Post(path.c_str(), body.dump(), "application/json");
        // A failed connection records a non-fatal failure and returns null JSON, so the test keeps
        // running.
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
            return json();
        }
        auto env = json::parse(r->body, nullptr, false);
        EXPECT_FALSE(env.is_discarded()) << r->body;
        return env;
    }
    // A missing `code` counts as -1 and fails the check. The result is the `data` member, or null
    // when there is none.
    json ok(const std::string& method, const std::string& path, const json& body = json::object()) const {
        json env = call(method, path, body);
        EXPECT_EQ(env.value("code", -1), 200) << method << " " << path << ": " << env.dump();
        return env.contains("data") ? env["data"] : json();
    }

    // Reads a stream until `enough` says so, the body ends or `limit` passes.
    struct Stream {
        int status = 0;
        std::string text;
        bool ended = false;  // the body ended on its own, cleanly
        bool error = false;  // the transfer broke off
    };
    template <class Enough>
    Stream stream(const std::string& method, const std::string& path, const std::string& body, Enough enough,
                  std::chrono::milliseconds limit = 10s, std::optional<std::string> token = std::nullopt) const {
        httplib::Client c("127.0.0.1", port_);
        // The read timeout is the limit rounded down to seconds, plus one. For example, 2 s
        // becomes 3 s and 1500 ms becomes 2 s, so the socket does not time out before the deadline
        // below.
        c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 1, 0);
        Stream out;
        bool stopped = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.headers = {{"Authorization", token.value_or(token_)}};
        if (method == "POST") {
            req.body = body;
            req.headers.emplace("Content-Type", "application/json");
        }
        // The status is recorded as soon as the headers arrive, so a 401 is still seen when the
        // receiver cuts the body short.
        req.response_handler = [&](const httplib::Response& res) {
            out.status = res.status;
            return true;
        };
        req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
            out.text.append(data, n);
            // The deadline is checked only when data arrives. A silent stream ends only through
            // the read timeout.
            if (enough(out.text) || std::chrono::steady_clock::now() > deadline) {
                stopped = true;
                return false;
            }
            return true;
        };
        // When the receiver returns false, `send` fails. `stopped` tells that case apart from a
        // real break, so `error` is set only when this reader did not stop the transfer.
        auto r = c.send(req);
        if (r) {
            out.status = r->status;
            out.ended = true;
        } else {
            out.error = !stopped;
        }
        return out;
    }

    // Sends SIGTERM and requires exit code 0 within 3 s.
    void stop_and_expect_clean_exit() {
        process_->signal(SIGTERM);
        auto status = process_->wait(3s);
        ASSERT_TRUE(status.has_value()) << "still running 3 s after SIGTERM";
        EXPECT_EQ(*status, 0);
    }

private:
    // `own_home_` is declared before `home_`, so it already exists when the constructor's
    // initializer reads its path.
    TempDir own_home_;
    TempDir script_dir_;
    std::filesystem::path home_;
    std::filesystem::path script_path_;
    std::unique_ptr<ChildProcess> process_;
    std::string first_line_;
    std::string token_;
    int port_ = 0;
};

// Reparses the whole text on every call, so only blocks already closed by a blank line count.
inline bool has_event(const std::string& text, const std::string& name) {
    for (const auto& b : parse_blocks(text))
        if (b.event == name) return true;
    return false;
}

}  // namespace qv::test
