// HTML shaped to make the tree builder take memory or time without end, pasted into the running
// service, fetched as a page and read from a feed: each keeps its text, or is refused with the
// reader's reason and nothing stored, within the first run's tree allowance for each byte of markup
// plus 32 MiB and about 2 s of CPU for each MiB. Exact figures are the benchmark's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "document/html_sandbox.hpp"
#include "fixtures/hostile_html.hpp"
#include "running_kb.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::HtmlShape;
using qv::test::Reply;
using qv::test::RunningKb;

// A file of /proc, or nothing once the process has ended.
std::string proc_file(pid_t pid, std::string_view name) {
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(name));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

// The kB figures of the lines that start with one of `keys`, added.
long kib_lines(const std::string& text, std::initializer_list<std::string_view> keys) {
    std::istringstream lines(text);
    long total = 0;
    for (std::string line; std::getline(lines, line);) {
        for (std::string_view key : keys) {
            if (line.starts_with(key)) total += std::stol(line.substr(key.size()));
        }
    }
    return total;
}

long status_kib(pid_t pid, std::string_view key) {
    return kib_lines(proc_file(pid, "status"), {key});
}

// Memory only this process maps: what a child added to what it shares with its parent.
long private_kib(pid_t pid) {
    return kib_lines(proc_file(pid, "smaps_rollup"), {"Private_Clean:", "Private_Dirty:"});
}

std::vector<std::string> stat_fields(pid_t pid) {
    const std::string all = proc_file(pid, "stat");
    std::vector<std::string> fields;
    const std::size_t name_end = all.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > all.size()) return fields;  // it has ended
    std::istringstream rest(all.substr(name_end + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;  // fields[0] is the state, the third field of the file
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        const auto f = stat_fields(pid);
        if (f.size() > 1 && std::stol(f[1]) == parent) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// CPU the service used, its finished children's included, in seconds.
double cpu_seconds(pid_t pid) {
    const auto f = stat_fields(pid);
    const double ticks =
        static_cast<double>(std::stoll(f[11]) + std::stoll(f[12]) + std::stoll(f[13]) + std::stoll(f[14]));
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The most memory the service and its children held at once while it ran, over what the service
// held at its start: the service's own peak, and every 2 ms the service and what its children
// added.
class PeakMeter {
  public:
    explicit PeakMeter(pid_t pid) : pid_(pid) {
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        start_kib_ = status_kib(pid, "VmRSS:");
        sampler_ = std::thread([this] {
            while (!stop_) {
                long kib = status_kib(pid_, "VmRSS:");
                for (pid_t child : children_of(pid_)) kib += private_kib(child);
                sampled_kib_ = std::max(sampled_kib_.load(), kib);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~PeakMeter() { stop(); }
    long growth_kib() {
        stop();
        return std::max(sampled_kib_.load(), status_kib(pid_, "VmHWM:")) - start_kib_;
    }

  private:
    void stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    pid_t pid_;
    long start_kib_ = 0;
    std::atomic<long> sampled_kib_{0};
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

struct Bounds {
    long limit_kib;
    double limit_cpu;
};

// The targets, with room for a loaded machine on the CPU side.
Bounds bounds_for(std::size_t bytes) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return {static_cast<long>(qv::kb::document::kTreeBytesPerMarkupByte * bytes / 1024) + 32 * 1024,
            2.0 * mib + 1.0};
}

std::size_t article_count(RunningKb& s) {
    return s.kb.data("GET", s.articles())["total"].get<std::size_t>();
}

struct Measured {
    json reply;
    long growth_kib;
    double cpu;
};

Measured measure(RunningKb& s, const std::function<json()>& send) {
    const double cpu_before = cpu_seconds(s.kb.pid());
    PeakMeter meter(s.kb.pid());
    json reply = send();
    const long growth = meter.growth_kib();
    return {std::move(reply), growth, cpu_seconds(s.kb.pid()) - cpu_before};
}

// One import of `shape` by `send`, judged by the text it kept or its refusal, and measured. The
// CPU bound is on what the markup adds to `baseline_cpu`.
void expect_bounded(RunningKb& s, const HtmlShape& shape, const std::function<json()>& send,
                    const std::function<std::string(const json&)>& body_of, double baseline_cpu = 0) {
    SCOPED_TRACE(shape.name);
    const std::size_t before = article_count(s);
    const Measured m = measure(s, send);
    const Bounds b = bounds_for(shape.html.size());
    std::ostringstream figures;
    figures << shape.name << ", " << shape.html.size() / 1024 << " KiB: +" << m.growth_kib << " KiB, "
            << m.cpu << " s CPU";
    std::cout << figures.str() << std::endl;
    EXPECT_LE(m.growth_kib, b.limit_kib) << figures.str();
    EXPECT_LE(m.cpu - baseline_cpu, b.limit_cpu) << figures.str();
    const json& r = m.reply;
    if (r["code"] == 200) {
        const std::string body = body_of(r);
        EXPECT_NE(body.find(shape.kept), std::string::npos) << body.substr(0, 200);
        return;
    }
    EXPECT_TRUE(shape.may_refuse) << r.dump().substr(0, 300);
    EXPECT_NE(r["msg"].get<std::string>().find(
                  "HTML 结构过于复杂（嵌套或标签过多），超出解析的内存或时间上限，未导入"),
              std::string::npos)
        << r["msg"];
    EXPECT_EQ(article_count(s), before);
}

json paste(RunningKb& s, const std::string& html) {
    return s.kb.call("POST", s.articles(), {{"content", html}, {"content_type", "html"}});
}

std::string pasted_body(const json& r) {
    return r["data"]["content"];
}

TEST(HtmlLimits, PastedMarkupOfEveryShapeStaysWithinItsBounds) {
    RunningKb s;
    ASSERT_EQ(paste(s, "<p>warm</p>")["code"], 200);
    for (const HtmlShape& shape : qv::test::hostile_html_shapes()) {
        expect_bounded(
            s, shape, [&] { return paste(s, shape.html); }, pasted_body);
    }
}

// Their text holds a line for every few elements, which costs its chunking and storing: the CPU
// bound is on what reading the markup adds to importing that text.
TEST(HtmlLimits, DenseOrdinaryMarkupKeepsItsText) {
    RunningKb s;
    ASSERT_EQ(paste(s, "<p>warm</p>")["code"], 200);
    for (const HtmlShape& shape : qv::test::dense_html_shapes(2u << 20)) {
        const json first = paste(s, shape.html);
        ASSERT_EQ(first["code"], 200) << first.dump().substr(0, 300);
        ASSERT_EQ(s.kb.call("DELETE", s.articles() + "/" + first["data"]["id"].get<std::string>())["code"], 200);
        const std::string text = pasted_body(first);
        const Measured as_text = measure(s, [&] { return s.kb.call("POST", s.articles(), {{"content", text}}); });
        ASSERT_EQ(as_text.reply["code"], 200);
        ASSERT_EQ(
            s.kb.call("DELETE", s.articles() + "/" + as_text.reply["data"]["id"].get<std::string>())["code"],
            200);
        expect_bounded(
            s, shape, [&] { return paste(s, shape.html); }, pasted_body, as_text.cpu);
    }
}

// A page of a few MiB dense with elements keeps its tree, so the general reader takes the title
// from og:title and the text from the article, without the menu around it.
TEST(HtmlLimits, ALargeDensePageKeepsItsTree) {
    RunningKb s;
    const auto shapes = qv::test::dense_html_shapes(4u << 20);
    for (const HtmlShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string path = "/dense/" + std::to_string(&shape - shapes.data());
        const std::string page = "<html><head><meta property=\"og:title\" content=\"长页：" + shape.name +
                                 "\"><title>站点</title></head><body><nav>站点菜单</nav><article>" + shape.html +
                                 "</article></body></html>";
        s.web.route(path, Reply(200).header("Content-Type", "text/html; charset=utf-8").body(page));
        const Measured m =
            measure(s, [&] { return s.kb.call("POST", s.articles() + "/import-url", {{"url", s.web.url(path)}}); });
        std::cout << shape.name << ", " << page.size() / 1024 << " KiB: +" << m.growth_kib << " KiB, " << m.cpu
                  << " s CPU" << std::endl;
        ASSERT_EQ(m.reply["code"], 200) << m.reply.dump().substr(0, 300);
        EXPECT_EQ(m.reply["data"]["title"], "长页：" + shape.name);
        const std::string body = pasted_body(m.reply);
        EXPECT_NE(body.find(shape.kept), std::string::npos);
        EXPECT_EQ(body.find("站点菜单"), std::string::npos);
        EXPECT_LE(m.growth_kib, bounds_for(page.size()).limit_kib);
    }
}

// Chunking and storing 8 MiB of text costs what it costs: the bound is on what reading the
// markup adds to importing the text it holds.
TEST(HtmlLimits, AnOrdinaryEightMiBArticleKeepsItsText) {
    RunningKb s;
    ASSERT_EQ(paste(s, "<p>warm</p>")["code"], 200);
    const HtmlShape article = qv::test::ordinary_article(8u << 20);
    const Measured as_html = measure(s, [&] { return paste(s, article.html); });
    ASSERT_EQ(as_html.reply["code"], 200) << as_html.reply.dump().substr(0, 300);
    const std::string text = pasted_body(as_html.reply);
    const Measured as_text = measure(s, [&] { return s.kb.call("POST", s.articles(), {{"content", text}}); });
    ASSERT_EQ(as_text.reply["code"], 200);
    std::cout << "its text, " << text.size() / 1024 << " KiB: " << as_text.cpu << " s CPU" << std::endl;
    // Measured again, now that its text is known.
    ASSERT_EQ(
        s.kb.call("DELETE", s.articles() + "/" + as_html.reply["data"]["id"].get<std::string>())["code"],
        200);
    expect_bounded(
        s, article, [&] { return paste(s, article.html); }, pasted_body, as_text.cpu);
}

// A shape whose text is kept and one that is refused, as a page and as a feed item.
TEST(HtmlLimits, PagesAndFeedItemsGoThroughTheSameBounds) {
    RunningKb s;
    const auto shapes = qv::test::hostile_html_shapes();
    for (const std::string name : {"formatting rebuilt per block", "many attributes"}) {
        const HtmlShape& shape = *std::ranges::find(shapes, name, &HtmlShape::name);
        const std::string path = "/" + std::to_string(&shape - shapes.data());
        s.web.route(path + "/page", Reply(200).header("Content-Type", "text/html").body(shape.html));
        expect_bounded(
            s, shape,
            [&] { return s.kb.call("POST", s.articles() + "/import-url", {{"url", s.web.url(path + "/page")}}); },
            pasted_body);

        const std::string rss =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>S</title>"
            "<item><guid>g</guid><description><![CDATA[" +
            shape.html + "]]></description></item></channel></rss>";
        expect_bounded(
            s, shape, [&] { return s.subscribe(path + "/rss", rss); },
            [](const json& r) {
                return r["data"]["imported"].empty() ? "" : pasted_body({{"data", r["data"]["imported"][0]}});
            });
    }
}

TEST(HtmlLimits, AClientThatGoesAwayStopsTheParse) {
    RunningKb s;
    // Costly enough to run its whole limit, several seconds, before it is refused.
    const std::string costly = qv::test::element_with_attributes(300'000, "x");
    const struct {
        const char* label;
        std::string html;
    } cases[] = {
        {"the tree builder", costly},
        // The client goes while the nesting is laid flat, before the tree builder starts.
        {"laying the nesting flat", qv::test::rows_under_a_deep_table(2'000'000) + "</table>" + costly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        httplib::Client client("127.0.0.1", s.kb.port());
        client.set_read_timeout(0, 300'000);
        client.set_default_headers({{"Authorization", s.kb.token()}});
        const json body = {{"content", c.html}, {"content_type", "html"}};
        const auto gone = client.Post(s.articles(), body.dump(), "application/json");
        ASSERT_FALSE(gone);  // the client stopped waiting
        std::this_thread::sleep_for(300ms);
        const double cpu = cpu_seconds(s.kb.pid());
        std::this_thread::sleep_for(1s);
        EXPECT_LT(cpu_seconds(s.kb.pid()) - cpu, 0.3);
        EXPECT_TRUE(children_of(s.kb.pid()).empty());
        EXPECT_EQ(article_count(s), 0u);
    }
}

}  // namespace
