#include "bootstrap/run.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api.hpp"
#include "bootstrap/notify.hpp"
#include "config/runtime.hpp"
#include "cryptic/crypto.hpp"
#include "db/pool.hpp"
#include "home/home.hpp"
#include "knowledge/startup_repairs.hpp"
#include "util/log.hpp"

#ifndef QV_KB_VERSION
#define QV_KB_VERSION "0.0.0-dev"
#endif

namespace qv::kb {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(30);

// Runs its step when the scope ends, in reverse order of arrangement.
struct AtExit {
    std::function<void()> fn;
    ~AtExit() {
        if (fn) fn();
    }
};

const char* signal_text(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// Test builds only: with QV_KB_TEST_BIND_GATE naming a file, the start waits (at most 20 s) after the
// port was found free until that file exists, so a test can take the port in between.
void hold_before_bind() {
#ifdef QV_KB_TEST_HOOKS
    const char* gate = std::getenv("QV_KB_TEST_BIND_GATE");
    if (gate == nullptr || *gate == '\0') return;
    std::error_code ec;
    for (int i = 0; i < 1000 && !std::filesystem::exists(gate, ec); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

}  // namespace

const char* version() { return QV_KB_VERSION; }

void keep_search_buffers_in_shared_heaps() {
    // A search reads the index in blocks of 1,024 vectors, one buffer of several MiB each. By default
    // the allocator maps every such buffer afresh (or takes it from a fresh per-thread arena) and
    // returns it when freed, and the page faults of touching the next one took longer than the
    // distances.
    ::mallopt(M_ARENA_MAX, 4);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int run(int /*argc*/, char** /*argv*/) {
    // Everything this process creates is private to the user; explicit modes below say the same.
    ::umask(077);
    cryptic::harden_process();
    keep_search_buffers_in_shared_heaps();
    // The signals are taken by the main thread alone; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    AtExit wipe{[] { cryptic::purge(); }};

    auto closer = setup_logging();
    if (!closer) notify::failed(-1, "setup logging: " + closer.error().text());
    AtExit close_log{*closer};
    home::restrict_modes();

    // A home with a runtime file has run the service before: its database is no new one.
    std::error_code ec;
    const bool ran_before = std::filesystem::exists(home::file("kb.json"), ec);
    auto runtime = config::load(home::file("kb.json"));
    if (!runtime) notify::failed(-2, "load config: " + runtime.error().text());

    const auto db_path = home::file("kb.db");
    // A start that re-creates an emptied file may fail after (its port taken): the next one no longer
    // finds it empty, and learns it from this mark, left until a start that succeeds has said so.
    const auto started_over_mark = home::file("kb.db.started-over");
    const bool emptied =
        std::filesystem::exists(started_over_mark, ec) ||
        (ran_before && std::filesystem::exists(db_path, ec) && std::filesystem::file_size(db_path, ec) == 0);
    if (emptied && !std::ofstream(started_over_mark)) {
        log_line("[kb] keep the mark of a database started over: cannot write " + started_over_mark.string());
    }
    auto pool = db::open(db_path, db::embedded_migrations(), true);
    if (!pool) notify::failed(-3, "open db: " + pool.error().text());
    AtExit close_db{[&] { (*pool)->close(); }};
    if (emptied) (*pool)->mark_started_over();
    // An import cut off by the end of the last run left its article "processing" for good.
    if (auto n = knowledge::fail_interrupted_imports(**pool); n && *n > 0) {
        log_line("[kb] " + std::to_string(*n) + " interrupted imports marked failed");
    }
    if (auto n = knowledge::strip_stored_credentials(**pool); !n) {
        log_line("[kb] " + n.error().text());
    } else if (*n > 0) {
        log_line("[kb] credentials removed from the stored sources of " + std::to_string(*n) + " articles");
    }

    auto api = api::build(*pool, runtime->auth, runtime->port);
    api::Server server(*api);
    hold_before_bind();
    server.start();

    if (auto alive = api::wait_alive(runtime->port, &server); !alive) {
        notify::failed(-4, "server not ready: " + alive.error().text());
    }

    auto home_now = home::path();
    notify::emit(notify::ready_line(static_cast<long>(::getpid()), runtime->auth, runtime->port,
                                    home_now ? home_now->string() : home::file("").parent_path().string(),
                                    version()));
    log_line("kb sidecar ready pid=" + std::to_string(::getpid()) + " port=" + std::to_string(runtime->port));
    if (emptied) {
        log_line("[kb] database " + db_path.string() + " was empty; started over as a new database");
        std::filesystem::remove(started_over_mark, ec);
    }
    // The whole file is read once the service answers; on a large database that takes seconds.
    api->run_in_background([db = *pool](const RequestContext& ctx) { db::check(*db, ctx.cancel); });

    bool leave_now = false;
    while (true) {
        timespec tick{0, 200 * 1000 * 1000};
        const int sig = ::sigtimedwait(&stop_signals, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) {
            log_line(std::string("received signal ") + signal_text(sig) + ", shutting down");
            api->cancel_background();
            if (server.shutdown(kShutdownGrace)) {
                log_line("graceful shutdown done");
            } else {
                log_line("graceful shutdown failed, forcing close: context deadline exceeded");
                leave_now = !server.ended();
            }
            break;
        }
        if (server.ended()) {
            if (server.ended_with_error()) log_line("server exit: listener closed");
            break;
        }
    }
    if (!leave_now) {
        // Scheduled fetches end before the database closes under them.
        api->stop_background();
    }
    if (leave_now) {
        // A request still holds a worker: close what is ours and leave without waiting for it.
        (*closer)();
        cryptic::purge();
        ::_exit(0);
    }
    return 0;
}

}  // namespace qv::kb
