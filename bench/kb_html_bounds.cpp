// The HTML reader on hostile markup and on ordinary articles: time, CPU and memory of the bounded
// reader, against the unbounded tree builder on the same markup in the same run (in a child of its
// own, ended after 20 s), and which run read it. Then the tree each ordinary density of markup
// takes per byte, which the first run's allowance must admit.
#include <gumbo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "document/html_reader.hpp"
#include "document/html_sandbox.hpp"
#include "document/parser.hpp"
#include "fixtures/hostile_html.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Raw {
    double seconds = 0;
    double cpu = 0;
    double peak_mib = 0;
    bool ended = false;  // killed at the time limit
};

// The tree builder alone, as the reader used it before: one run in a child, its peak memory and
// CPU read from the child's resource usage.
Raw raw_parse(const std::string& html) {
    // The child starts with every resident page of this process.
    const long before_kib = [] {
        long pages = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        return resident * (::sysconf(_SC_PAGESIZE) / 1024);
    }();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;
        GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
        _exit(out == nullptr ? 1 : 0);
    }
    Raw raw;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (Clock::now() - start > std::chrono::seconds(20)) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            raw.ended = true;
            break;
        }
        ::usleep(2'000);
    }
    raw.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    raw.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    raw.peak_mib = static_cast<double>(usage.ru_maxrss - before_kib) / 1024.0;
    return raw;
}

void row(const qv::test::HtmlShape& shape) {
    const double mib = static_cast<double>(shape.html.size()) / (1024.0 * 1024.0);
    const Raw raw = raw_parse(shape.html);

    const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    std::size_t arena = 0;
    std::string outcome;
    const char* reading = "refused";
    {
        auto tree = qv::kb::document::HtmlTree::parse(shape.html);
        if (tree) {
            arena = tree->arena_bytes();
            using qv::kb::document::HtmlReading;
            reading = tree->reading() == HtmlReading::Whole               ? "tree"
                      : tree->reading() == HtmlReading::WithoutFormatting ? "tree without formatting"
                                                                          : "text alone";
        }
    }
    auto doc = qv::kb::document::parse(shape.html, "html", "");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / 2;
    const double cpu = (cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before) / 2;
    if (!doc) {
        outcome = "refused";
    } else {
        outcome = doc->body.find(shape.kept) != std::string::npos ? "text kept" : "TEXT LOST";
    }
    std::printf(
        "| %s | %.2f | %s%.2f s, %.2f s CPU, %.0f MiB | %.3f s, %.3f s CPU, %.1f MiB | %s, %s | %.2f |\n",
        shape.name.c_str(), mib, raw.ended ? "ended at " : "", raw.seconds, raw.cpu, raw.peak_mib, seconds,
        cpu, static_cast<double>(arena) / (1024.0 * 1024.0), reading, outcome.c_str(), cpu / std::max(raw.cpu, 1e-4));
    std::fflush(stdout);
}

// Ordinary markup at every density, from one element per 4 bytes up: its tree per byte of markup
// and the CPU the first run gives it, with no limit in the way.
void density_row(const char* name, std::size_t bytes, const std::string& head, const std::string& piece) {
    std::string html = head;
    while (html.size() < bytes) html += piece;
    const qv::kb::document::ParseLimits unbounded{200 * html.size() + (16u << 20), std::chrono::minutes(10),
                                                  std::chrono::minutes(10)};
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto tree = qv::kb::document::SandboxedTree::parse(html, unbounded, qv::CancelToken());
    const double mib = static_cast<double>(html.size()) / (1024.0 * 1024.0);
    if (!tree) {
        std::printf("| %s | %.0f | failed | |\n", name, mib);
        return;
    }
    std::printf("| %s | %.0f | %.1f | %.2f |\n", name, mib,
                static_cast<double>(tree->arena_bytes()) / static_cast<double>(html.size()),
                (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) / mib);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::printf(
        "| markup | MiB | tree builder alone | bounded reader (tree memory) | read as, result | CPU, reader / alone |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& shape : qv::test::hostile_html_shapes()) row(shape);
    for (std::size_t mib : {1, 8}) row(qv::test::ordinary_article(mib << 20));
    for (std::size_t mib : {2, 8}) {
        for (const auto& shape : qv::test::dense_html_shapes(mib << 20)) row(shape);
    }

    std::printf("\n| ordinary markup | MiB | bytes of tree per byte | s of CPU per MiB |\n|---|---|---|---|\n");
    const struct {
        const char* name;
        const char* head;
        const char* piece;
    } densities[] = {
        {"paragraphs of one letter", "", "<p>x"},
        {"paragraphs of one letter, closed", "", "<p>x</p>"},
        {"lines of one letter parted by <br>", "", "x<br>"},
        {"lines of a few words parted by <br>", "", "第 12345 行<br>"},
        {"cells of one letter", "<table>", "<td>x"},
        {"rows of three cells", "<table>", "<tr><td>12345</td><td>行 12345</td><td>2026</td></tr>"},
        {"list items of one letter", "<ul>", "<li>x"},
        {"list items of short links", "<ul>", "<li><a href=x>y</a>"},
        {"list items of links", "<ul>", "<li><a href=\"/item/12345\">条目 12345</a></li>"},
        {"empty spans", "", "<span></span>"},
        {"images", "", "<img src=x>"},
        {"elements of eight attributes", "", "<i a b c d e f g h></i>"},
    };
    for (std::size_t mib : {1, 8}) {
        for (const auto& d : densities) density_row(d.name, mib << 20, d.head, d.piece);
    }
    return 0;
}
