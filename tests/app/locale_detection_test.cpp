// Where a proxy leaves the network, asked through loopback HTTP and SOCKS5 proxies of our own.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_table.hpp"
#include "commands/locale.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/proxy_servers.hpp"
#include "fixtures/scripted_server.hpp"

using qv::app::DetectedLocale;
using qv::app::LocaleProxy;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

// The name holds characters that mean something inside a URL's user part (slash, hash, at sign,
// colon, percent), so the test below can see whether they reach each proxy exactly as given.
const std::string kUser = "u/#@:%";
// The password adds a non-ASCII character to the same set, so any re-encoding of the pair on its
// way to the proxy would make that proxy refuse it.
const std::string kPassword = "p/#@:%密";

// The lookup service under a name that is not loopback, so only the proxy can reach it.
std::string geo_base(const ScriptedServer& geo) { return "http://geo.test:" + std::to_string(geo.port()); }

// The mapping matches exact upper-case two-letter codes. Lower case, a three-letter code, a
// leading space, the empty string and an unlisted code such as ZA all fall back to en-US. Several
// countries share one language, and both GR and EL give el.
TEST(LocaleMapping, CountryCodesMapToBrowserLanguages) {
    const std::pair<const char*, const char*> table[] = {
        {"CN", "zh-CN"}, {"TW", "zh-TW"}, {"HK", "zh-TW"}, {"MO", "zh-TW"}, {"JP", "ja"},    {"KR", "ko"},
        {"US", "en-US"}, {"GB", "en-US"}, {"AU", "en-US"}, {"CA", "en-US"}, {"NZ", "en-US"}, {"DE", "de"},
        {"AT", "de"},    {"CH", "de"},    {"FR", "fr"},    {"BE", "fr"},    {"ES", "es"},    {"MX", "es"},
        {"AR", "es"},    {"CO", "es"},    {"CL", "es"},    {"PT", "pt-BR"}, {"BR", "pt-BR"}, {"IT", "it"},
        {"RU", "ru"},    {"BY", "ru"},    {"KZ", "ru"},    {"TH", "th"},    {"VN", "vi"},    {"ID", "id"},
        {"TR", "tr"},    {"PL", "pl"},    {"NL", "nl"},    {"SE", "sv"},    {"NO", "nb"},    {"FI", "fi"},
        {"DK", "da"},    {"CZ", "cs"},    {"RO", "ro"},    {"HU", "hu"},    {"GR", "el"},    {"EL", "el"},
        {"IL", "he"},    {"SA", "ar"},    {"AE", "ar"},    {"EG", "ar"},    {"IN", "hi"},    {"PH", "fil"},
        {"MY", "ms"},    {"SG", "ms"},
        {"cn", "en-US"}, {"CHN", "en-US"}, {" CN", "en-US"}, {"", "en-US"},   {"ZA", "en-US"},
    };
    // The streamed code names the failing row, which the loop would otherwise hide.
    for (auto [code, lang] : table) EXPECT_EQ(qv::app::country_to_lang(code), lang) << code;

    // en-US and en both give the same short value. Any other tag is listed first, then the part
    // before its hyphen, then en-US at 0.8 and en at 0.7. For example, "pt-BR" gives
    // "pt-BR,pt,..."; a tag with no hyphen, such as "ja", appears twice.
    const std::pair<const char*, const char*> accept[] = {
        {"en-US", "en-US,en;q=0.9"},
        {"en", "en-US,en;q=0.9"},
        {"zh-CN", "zh-CN,zh,en-US;q=0.8,en;q=0.7"},
        {"ja", "ja,ja,en-US;q=0.8,en;q=0.7"},
        {"fil", "fil,fil,en-US;q=0.8,en;q=0.7"},
        {"pt-BR", "pt-BR,pt,en-US;q=0.8,en;q=0.7"},
    };
    for (auto [lang, value] : accept) EXPECT_EQ(qv::app::build_accept_lang(lang), value) << lang;
}

// The HTTP status is ignored and only the body decides. A JSON object or a two-element array
// reads. Missing fields fall back to en-US and an empty timezone. A null country, a repeated key
// or a non-JSON body is refused.
TEST(LocaleDetection, RepliesAreReadWhateverTheirStatus) {
    struct Case {
        int status;
        std::string body;
        std::optional<DetectedLocale> locale;  // absent: the reply does not read
    };
    // Traced: the 500 reply has a timezone but no country, so it reads as en-US with
    // Asia/Shanghai. The array gives the timezone first and the country second, so JP maps to ja.
    // The "fail" object has neither key and reads like "{}".
    const Case cases[] = {
        {200, R"({"timezone":"Asia/Shanghai","countryCode":"CN"})",
         DetectedLocale{"zh-CN", "zh-CN,zh,en-US;q=0.8,en;q=0.7", "Asia/Shanghai"}},
        {500, R"({"timezone":"Asia/Shanghai"})", DetectedLocale{"en-US", "en-US,en;q=0.9", "Asia/Shanghai"}},
        {200, "{}", DetectedLocale{"en-US", "en-US,en;q=0.9", ""}},
        {200, R"(["Asia/Tokyo","JP"])", DetectedLocale{"ja", "ja,ja,en-US;q=0.8,en;q=0.7", "Asia/Tokyo"}},
        {200, R"({"status":"fail","message":"reserved range","query":"1.2.3.4"})",
         DetectedLocale{"en-US", "en-US,en;q=0.9", ""}},
        {200, R"({"timezone":"x","countryCode":null})", std::nullopt},
        {200, R"({"countryCode":"CN","countryCode":"JP"})", std::nullopt},
        {502, "<html>Bad Gateway</html>", std::nullopt},
    };
    // One proxy serves every case. The lookup host geo.test resolves to loopback only through this
    // proxy's map, so a reply can only arrive through the proxy.
    qv::test::HttpProxy proxy;
    proxy.map_host("geo.test", "127.0.0.1");
    for (const auto& c : cases) {
        // A fresh server per case, so its request log holds only this case's request.
        ScriptedServer geo;
        geo.add(Reply(c.status).body(c.body));
        // The proxy is given as scheme, host and port, with no credentials.
        auto got = qv::app::detect_locale_via_proxy({"http", "127.0.0.1", proxy.port()}, geo_base(geo));
        if (c.locale) {
            // gtest streams the message only when the assertion fails, so error() is read only
            // when there is no value.
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
            EXPECT_EQ(*got, *c.locale) << c.body;
        } else {
            ASSERT_FALSE(got.has_value()) << c.body;
            // Each refused reply carries the parse-failure prefix, not the request-failure one,
            // whatever its status.
            EXPECT_TRUE(got.error().text().starts_with("解析 GeoIP 响应失败：")) << got.error().text();
        }
        // Exactly one GET per lookup, even when the reply is refused. There is no retry and no
        // body, and the query asks for just the two fields that are read.
        ASSERT_EQ(geo.requests().size(), 1u);
        EXPECT_EQ(geo.requests()[0].method, "GET");
        EXPECT_EQ(geo.requests()[0].target, "/json/?fields=timezone,countryCode");
        EXPECT_EQ(geo.requests()[0].body, "");
    }
}

// The same credentials go through an HTTP proxy and a SOCKS5 proxy, each of which demands that
// exact pair.
TEST(LocaleDetection, CredentialsReachEachKindOfProxyUnchanged) {
    ScriptedServer geo;
    geo.route("/json/", Reply(200).body(R"({"timezone":"Europe/Berlin","countryCode":"DE"})"));

    qv::test::HttpProxy http({kUser, kPassword});
    http.map_host("geo.test", "127.0.0.1");
    // The fourth and fifth fields are the user and the password.
    auto via_http = qv::app::detect_locale_via_proxy({"http", "127.0.0.1", http.port(), kUser, kPassword}, geo_base(geo));
    ASSERT_TRUE(via_http.has_value()) << via_http.error().text();
    EXPECT_EQ(via_http->lang, "de");
    // refused() counts the proxy's credential refusals, so zero means the pair matched byte for
    // byte.
    EXPECT_EQ(http.refused(), 0);
    ASSERT_EQ(http.request_lines().size(), 1u);
    // The request line carries the full target URL, as an HTTP proxy expects, and holds no
    // credentials.
    EXPECT_EQ(http.request_lines()[0], "GET " + geo_base(geo) + "/json/?fields=timezone,countryCode HTTP/1.1");

    qv::test::Socks5Proxy socks({kUser, kPassword});
    socks.map_host("geo.test", "127.0.0.1");
    auto via_socks = qv::app::detect_locale_via_proxy({"socks5", "127.0.0.1", socks.port(), kUser, kPassword}, geo_base(geo));
    ASSERT_TRUE(via_socks.has_value()) << via_socks.error().text();
    EXPECT_EQ(via_socks->timezone, "Europe/Berlin");
    // One SOCKS5 connection, whose user name arrives exactly as kUser. The password shows up only
    // through refused() below.
    ASSERT_EQ(socks.connects().size(), 1u);
    EXPECT_EQ(socks.connects()[0].user, kUser);
    EXPECT_EQ(socks.connects()[0].host, "geo.test");  // the name is resolved by the proxy
    EXPECT_EQ(socks.refused(), 0);

    // A user name with an empty password is sent; half a pair is not, and the proxy refuses.
    qv::test::HttpProxy empty_password({"u", ""});
    empty_password.map_host("geo.test", "127.0.0.1");
    // An empty password still forms a pair, so the proxy that wants "u" with an empty password
    // accepts it.
    EXPECT_TRUE(qv::app::detect_locale_via_proxy({"http", "127.0.0.1", empty_password.port(), "u", ""}, geo_base(geo)));
    // This reuses the credentialed HTTP proxy with a user but no password. Nothing is sent, so the
    // proxy refuses, and its refusal page then fails to read as a lookup reply.
    auto half = qv::app::detect_locale_via_proxy({"http", "127.0.0.1", http.port(), kUser, std::nullopt}, geo_base(geo));
    ASSERT_FALSE(half.has_value());  // the proxy's 407 page is no lookup reply
    EXPECT_TRUE(half.error().text().starts_with("解析 GeoIP 响应失败：")) << half.error().text();
    // One refusal in all, since the earlier credentialed lookup through this proxy added none.
    EXPECT_EQ(http.refused(), 1);
}

// A bad proxy description is refused before any socket opens.
TEST(LocaleDetection, AnUnusableProxyIsRefusedWithoutAnyConnection) {
    ScriptedServer geo;
    // Each of these fails the check: an empty host, the ftp and socks4 schemes, upper-case HTTP
    // (the scheme is matched as written) and port 0.
    const LocaleProxy refused[] = {
        {"http", "", 8080},
        {"ftp", "127.0.0.1", geo.port()},
        {"HTTP", "127.0.0.1", geo.port()},
        {"socks4", "127.0.0.1", geo.port()},
        {"http", "127.0.0.1", 0},
    };
    for (const auto& p : refused) {
        // The base points straight at the server, so any connection that did happen would be
        // counted by it.
        auto got = qv::app::detect_locale_via_proxy(p, "http://127.0.0.1:" + std::to_string(geo.port()));
        ASSERT_FALSE(got.has_value()) << p.scheme;
        EXPECT_TRUE(got.error().text().starts_with("代理配置无效：")) << got.error().text();
    }
    // Zero connections over all five cases shows the check runs before connecting.
    EXPECT_EQ(geo.connections(), 0);
}

TEST(LocaleDetection, ASilentProxyFailsAtTheLimit) {
    ScriptedServer silent;  // accepts, reads the request and never answers
    silent.add(Reply::stall_before_head());
    const auto start = std::chrono::steady_clock::now();
    // The third argument is the time limit. The base is never reached, because the proxy never
    // answers.
    auto got = qv::app::detect_locale_via_proxy({"http", "127.0.0.1", silent.port()}, "http://geo.test", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("GeoIP 请求失败：")) << got.error().text();
    // The lower bound shows the limit was waited out. The upper one leaves room for a slow machine
    // without letting an unbounded wait pass.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);

    std::uint16_t gone = 0;  // nothing listens there any more: refused at once
    {
        // The server goes out of scope at the brace and frees its port, which then refuses
        // connections.
        ScriptedServer closed;
        gone = closed.port();
    }
    // A refused SOCKS5 connection reports the same request-failure prefix as the timeout above.
    auto refused = qv::app::detect_locale_via_proxy({"socks5", "127.0.0.1", gone}, "http://geo.test", 300ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("GeoIP 请求失败：")) << refused.error().text();
}

// The words of the failure, without the service's name and host: none of the transfer library's.
std::string english_left(std::string text) {
    // Every copy of each word is erased, searching again from the start after each erase, so
    // repeated or adjacent copies all go.
    for (const std::string known : {"GeoIP", "geo.test"}) {
        for (auto at = text.find(known); at != std::string::npos; at = text.find(known))
            text.erase(at, known.size());
    }
    std::string letters;
    // Only ASCII letters are kept; the bytes of non-ASCII text fall outside both ranges whether
    // char is signed or not. For example, "GeoIP failed at geo.test" leaves "failedat", while text
    // made only of Chinese characters and punctuation leaves "".
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += c;
    }
    return letters;
}

// Every failure of the lookup is said in the user's words, as the downloads' are.
TEST(LocaleDetection, FailuresAreSaidInTheUsersWords) {
    qv::test::HttpProxy proxy;
    proxy.map_host("geo.test", "127.0.0.1");
    ScriptedServer geo;
    // The head promises 100 bytes of body, but the server sends a short part and closes, cutting
    // the body off mid-transfer.
    geo.add(Reply(200).header("Content-Length", "100").chunk(R"({"timezone":)").close());
    auto broken = qv::app::detect_locale_via_proxy({"http", "127.0.0.1", proxy.port()}, geo_base(geo));
    ASSERT_FALSE(broken.has_value());
    // Here the whole text is compared, not only its prefix.
    EXPECT_EQ(broken.error().text(), "解析 GeoIP 响应失败：连接中途断开");

    ScriptedServer silent;
    silent.add(Reply::stall_before_head());
    auto late =
        qv::app::detect_locale_via_proxy({"http", "127.0.0.1", silent.port()}, "http://geo.test", 300ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().text().starts_with("GeoIP 请求失败：")) << late.error().text();
    // An empty result means no English words, such as a transfer library's own error text, leaked
    // into the message.
    EXPECT_EQ(english_left(late.error().text()), "") << late.error().text();

    std::uint16_t gone = 0;
    {
        ScriptedServer closed;
        gone = closed.port();
    }
    // Both schemes, aimed at a port where nothing listens, must fail with the same prefix and no
    // English words.
    for (const char* scheme : {"http", "socks5"}) {
        auto refused =
            qv::app::detect_locale_via_proxy({scheme, "127.0.0.1", gone}, "http://geo.test", 300ms);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().text().starts_with("GeoIP 请求失败：")) << refused.error().text();
        EXPECT_EQ(english_left(refused.error().text()), "") << refused.error().text();
    }

    ScriptedServer page;
    // A 200 reply whose body is HTML, not JSON.
    page.add(Reply(200).body("<html>Bad Gateway</html>"));
    auto unreadable = qv::app::detect_locale_via_proxy({"http", "127.0.0.1", proxy.port()}, geo_base(page));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().text().starts_with("解析 GeoIP 响应失败：")) << unreadable.error().text();
    EXPECT_EQ(english_left(unreadable.error().text()), "") << unreadable.error().text();
}

// The command as the interface calls it, with the real ten-second limit.
TEST(LocaleDetection, TheCommandGivesUpAfterTenSeconds) {
    ScriptedServer silent;
    silent.add(Reply::stall_before_head());
    auto registry = qv::app::CommandRegistry::with_placeholders();
    // The lookup base is a name nothing here resolves, and the proxy never answers, so the command
    // can only end by its own limit.
    qv::app::install_locale_commands(registry, "http://geo.test");
    qv::app::AppState state;  // no daemon: the command never needs it
    // The arguments are JSON, as the interface sends them; user and password are left out.
    const std::string args = nlohmann::json{{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", silent.port()}}.dump();
    const auto start = std::chrono::steady_clock::now();
    // find_command is dereferenced without a check, so the command must be in the table.
    auto got = registry.invoke(*qv::app::find_command("detect_locale_via_proxy"), args, state);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    // The error is JSON-encoded text, hence the leading quote before the prefix.
    EXPECT_TRUE(got.error().starts_with(R"("GeoIP 请求失败：)")) << got.error();
    // Ten seconds or more shows the fixed limit was reached; under fifteen shows the command ends
    // there.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 15s);
}

}  // namespace
