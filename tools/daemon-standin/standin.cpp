#include "standin.hpp"

#include "daemon.hpp"
#include "crypto/random.hpp"
#include "util/data_dir.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace qv::standin {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Encodes 16 random bytes as 32 lowercase hex characters, high nibble first, so byte 0xA7 gives
// "a7".
std::string random_token() {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : qv::crypto::random_bytes(16)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The first executable of these names on PATH, or "".
std::string find_browser(std::initializer_list<const char*> names) {
    // Directories are tried in PATH order, and the names in the given order within each directory.
    // Empty PATH entries are skipped rather than read as the current folder.
    std::string path = env("PATH");
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        for (const char* name : names) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (std::filesystem::is_regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    return "";
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
    // Signals are taken by one thread with sigwait, so every other thread runs undisturbed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // New threads inherit this mask, so it must be set before the Daemon starts any thread;
    // otherwise a signal could land on a serving thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket the client has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Config config;
    if (auto home = env("QUORVANE_STANDIN_HOME"); !home.empty()) {
        config.home = home;
    } else if (auto data = qv::user_data_dir()) {
        config.home = *data / "daemon-standin";
    } else {
        std::cout << R"({"code":-1,"msg":"找不到用户目录"})" << std::endl;
        return 1;
    }
    if (auto script = env("QUORVANE_STANDIN_SCRIPT"); !script.empty()) config.script = script;
    config.token = random_token();
    config.chrome = find_browser({"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"});
    config.edge = find_browser({"microsoft-edge", "microsoft-edge-stable"});
    config.version = "2.3.9";
    // Lets a test stand in for a newer daemon build.
    if (auto v = env("QUORVANE_STANDIN_VERSION"); !v.empty()) config.version = v;
    int port = 0;
    // atoi gives 0 for text that is not a number, the same value as leaving the variable unset.
    if (auto p = env("QUORVANE_STANDIN_PORT"); !p.empty()) port = std::atoi(p.c_str());

    std::unique_ptr<Daemon> daemon;
    try {
        daemon = std::make_unique<Daemon>(config);
    } catch (const std::exception& e) {
        std::cerr << "quorvane_server: " << e.what() << "\n";
        std::cout << nlohmann::json{{"code", -1}, {"msg", std::string("服务初始化失败: ") + e.what()}}.dump() << std::endl;
        return 1;
    }

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        // Whatever a client holds open, the process is gone within the stop contract's 3 s.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            std::_Exit(0);
        }).detach();
        daemon->stop();
    });
    int status = daemon->serve(port);
    if (status != 0) {
        // No signal will come after a failed serve. SIGTERM is blocked in the waiter, so sending
        // it completes that thread's sigwait and lets join return.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    std::fflush(stdout);
    // _Exit runs no atexit handlers or static destructors, which is why stdout is flushed just
    // before it.
    std::_Exit(status);
}

}  // namespace qv::standin
