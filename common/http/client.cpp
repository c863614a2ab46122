/*
 * Sends HTTP and HTTPS requests through libcurl, follows redirects itself, and applies the
 * request's rules on schemes, proxies, time limits, body size and address classes. perform runs
 * one Hop per request in a redirect chain. Each Hop borrows curl handles through Lent, which takes
 * them from a ConnectionCache when allowed and returns them after the transfer. The Hop then
 * configures the easy handle and drives the multi handle in a polling loop, while the header and
 * write callbacks record state that run turns into an Outcome. send collects the body into a
 * string and stream hands it to caller callbacks. Multipart encoding, header validation and
 * address classification are helpers that the request path and callers use.
 */
#include "http/client.hpp"

#include "http/status.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;

// This works on ASCII only and does not depend on the locale; any byte outside A–Z passes through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Leading space and tab are removed, and at the end CR and LF are removed as well, so a raw header
// line loses its terminator: " text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// perform calls this first, so curl's global setup runs once per process before any handle is
// created.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

// The easy handle carries one transfer; the multi handle runs it and keeps the connections the
// transfers leave open.
struct ConnectionCache::Handles {
    // Either handle can come back null, which is why every user checks ready() before touching
    // them.
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
    bool ready() const { return easy != nullptr && multi != nullptr; }
};

// max_idle caps how many idle handle sets are kept; with 0, every returned set is discarded.
ConnectionCache::ConnectionCache(std::size_t max_idle) : max_idle_(max_idle) {}
ConnectionCache::~ConnectionCache() = default;

// The most recently returned set is handed out first. When the cache is empty the result is null
// and the caller makes fresh handles.
std::unique_ptr<ConnectionCache::Handles> ConnectionCache::take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto out = std::move(idle_.back());
    idle_.pop_back();
    return out;
}

void ConnectionCache::give_back(std::unique_ptr<Handles> handles) {
    std::unique_lock lock(mutex_);
    // When the cache is full the handles are not kept. With max_idle_ of 2 and two sets already
    // idle, a third returned set is destroyed instead of queued.
    if (idle_.size() >= max_idle_) {
        lock.unlock();
        return;  // closed here, outside the lock
    }
    idle_.push_back(std::move(handles));
}

namespace {

// The scheme is lower-cased. The port is the URL's own port or the scheme's default, and stays 0
// only when curl gives no port at all.
struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets
    long port = 0;
};

// This returns nullopt when curl cannot parse the URL or when the scheme or host is missing.
std::optional<UrlParts> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK) return false;
        out = value;
        curl_free(value);
        return true;
    };
    std::string port;
    if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0)) return std::nullopt;
    if (get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) parts.port = std::strtol(port.c_str(), nullptr, 10);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ascii_lower);
    // Bracketed IPv6 literals are stripped, so "[::1]" becomes "::1", the form that
    // classify_address and the resolve overrides compare against.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    return parts;
}

// This comparison expects a scheme already lower-cased by parse_url; it is used for both the first
// URL and every redirect target.
bool allowed_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    if (host.size() > 10 && iequals(host.substr(host.size() - 10), ".localhost")) return true;
    AddressClass cls = classify_address(host);
    return cls == AddressClass::loopback;
}

// Entries in request.resolve whose name matches the host take precedence and are all returned.
// Only when none match is the system resolver asked, and its results are converted to text
// addresses.
std::vector<std::string> resolve_host(const std::string& host, const Request& request) {
    std::vector<std::string> out;
    for (const auto& [name, address] : request.resolve) {
        if (iequals(name, host)) out.push_back(address);
    }
    if (!out.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // A failed lookup yields an empty list, which callers receive as no addresses.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return out;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr = ai->ai_family == AF_INET
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    freeaddrinfo(result);
    return out;
}

// The upper-case variable is checked first, then the lower-case one. An empty value counts as
// unset, and the result is empty when neither is set.
std::string env_value(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
    if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
    return {};
}

// A transfer's handles, lent by a cache or made for it alone; a cache gets them back afterwards.
class Lent {
public:
    // A request with resolve overrides never takes from or returns to the cache; like a request
    // without a cache, it gets handles of its own that are destroyed with this object.
    explicit Lent(const Request& request) {
        if (request.connections && request.resolve.empty()) {
            cache_ = request.connections.get();
            handles_ = cache_->take();
        }
        if (!handles_) handles_ = std::make_unique<ConnectionCache::Handles>();
    }
    ~Lent() {
        // Handles that were never created fully are not returned to the cache; they are freed with
        // this object.
        if (cache_ == nullptr || !handles_->ready()) return;
        // Nothing of this transfer (its buffers and callbacks) stays attached; the connections stay.
        curl_easy_reset(handles_->easy);
        cache_->give_back(std::move(handles_));
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ConnectionCache::Handles& operator*() { return *handles_; }

private:
    ConnectionCache* cache_ = nullptr;
    std::unique_ptr<ConnectionCache::Handles> handles_;
};

// Only the listed curl codes get a specific cause; every other code maps to other.
FailureCause failure_cause(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return FailureCause::resolve;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return FailureCause::proxy;
        case CURLE_COULDNT_CONNECT:
            return FailureCause::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return FailureCause::tls;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return FailureCause::reset;
        default:
            return FailureCause::other;
    }
}

Error make_error(ErrorKind kind, std::string message) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// One request to one address; redirects are followed by the caller.
class Hop {
public:
    // A deadline of time_point::max() means no total limit. With may_follow false, redirect heads
    // are treated like any final head.
    Hop(const Request& request, const StreamHandlers* handlers, std::string* sink, Clock::time_point deadline,
        bool may_follow)
        : request_(request), handlers_(handlers), sink_(sink), deadline_(deadline), may_follow_(may_follow) {}

    struct Outcome {
        std::optional<Error> error;
        Head head;
        bool follow = false;           // a redirect the caller is to follow
        std::string redirect_url;
        std::string primary_ip;
        bool stopped = false;          // a handler ended the transfer
    };

    Outcome run(const std::string& url, const std::string& method, const std::string& body, const Headers& headers,
                const CancelToken& cancel);

private:
    // curl calls these with the `this` pointer registered in configure. Returning a count other
    // than the size given makes curl abort the transfer, and the callbacks below use that to stop
    // it.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        return static_cast<Hop*>(self)->header_line(std::string_view(data, size * count));
    }
    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        return static_cast<Hop*>(self)->body_piece(std::string_view(data, size * count));
    }

    size_t header_line(std::string_view line);
    size_t body_piece(std::string_view piece);
    std::optional<Error> configure(CURL* easy, const std::string& url, const std::string& method,
                                   const std::string& body, curl_slist*& list, const Headers& headers);

    const Request& request_;
    const StreamHandlers* handlers_;
    std::string* sink_;
    Clock::time_point deadline_;
    bool may_follow_;

    // head_ is reset on every status line, so after a transfer it holds the last head: the final
    // one, or the redirect being followed.
    Head head_;
    bool head_done_ = false;
    bool follow_ = false;
    bool stopped_ = false;
    bool too_large_ = false;
    bool status_refused_ = false;
    bool lingering_ = false;  // a handler stopped; the rest of the body is being dropped
    Clock::time_point linger_end_{};
    std::uint64_t dropped_ = 0;
    std::uint64_t received_ = 0;
    // last_activity_ feeds the idle timeout and started_ feeds the head timeout; both are measured
    // from this Hop's construction, not from the start of the whole chain.
    Clock::time_point last_activity_{};
    Clock::time_point started_ = Clock::now();
    std::array<char, CURL_ERROR_SIZE> errbuf_{};
    // Owned by the Hop, because curl reads it during the transfer; it is freed only when the Hop
    // is destroyed.
    curl_slist* resolve_list_ = nullptr;

public:
    ~Hop() { curl_slist_free_all(resolve_list_); }
};

// curl delivers one line per call, including the status lines of interim 1xx heads and redirect
// heads. A blank line ends each head.
size_t Hop::header_line(std::string_view line) {
    // Once the final head is complete, further lines (trailers) are accepted and ignored.
    if (head_done_) return line.size();  // trailers
    std::string_view text = trim_ows(line);
    if (line.starts_with("HTTP/")) {
        head_ = Head{};
        // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", giving status 404 and reason
        // "Not Found". For "HTTP/2 200" the rest is "200", the reason is empty and is filled in
        // later from reason_phrase.
        std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
        int code = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
        (void)ptr;
        if (ec == std::errc()) head_.status = code;
        head_.reason = rest.size() > 3 ? std::string(trim_ows(rest.substr(3))) : std::string();
        return line.size();
    }
    // Non-blank lines without a colon are dropped, and header values are stored with surrounding
    // whitespace trimmed.
    if (!text.empty()) {
        auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            head_.headers.push_back({std::string(text.substr(0, colon)), std::string(trim_ows(text.substr(colon + 1)))});
        }
        return line.size();
    }
    // End of one head.
    if (head_.status >= 100 && head_.status < 200) return line.size();
    // Interim 1xx heads have already returned above, so s is the status of either a final head or
    // a redirect.
    int s = head_.status;
    // A redirect is followed only when it carries a Location header. head_done_ stays false, so
    // the head timeout keeps running and body_piece discards the redirect's body.
    if (may_follow_ && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head_.header("Location")) {
        follow_ = true;
        return line.size();
    }
    head_done_ = true;
    last_activity_ = Clock::now();
    if (head_.reason.empty()) head_.reason = std::string(reason_phrase(head_.status));
    // Returning 0 aborts the transfer, and the flag tells run which error to report. With
    // fail_on_status set, a 404 sets status_refused_.
    if (request_.fail_on_status && (s < 200 || s > 299)) {
        status_refused_ = true;
        return 0;
    }
    if (request_.max_body_bytes) {
        // A declared Content-Length is checked before any body arrives. A body without one is
        // checked piece by piece in body_piece.
        if (auto length = head_.content_length(); length && *length > *request_.max_body_bytes) {
            too_large_ = true;
            return 0;
        }
    }
    // A false from on_head stops the transfer before any body is delivered.
    if (handlers_ != nullptr && handlers_->on_head && !handlers_->on_head(head_)) {
        stopped_ = true;
        return 0;
    }
    return line.size();
}

size_t Hop::body_piece(std::string_view piece) {
    if (follow_ || piece.empty()) return piece.size();
    last_activity_ = Clock::now();
    // After a handler has stopped, the remaining body is read and discarded, up to 64 KiB. Pieces
    // of 40 KiB and then 30 KiB bring the total to 71680 bytes, which exceeds 65536, so the second
    // piece returns 0.
    if (lingering_) {
        constexpr std::uint64_t kMaxDropped = 64 * 1024;
        dropped_ += piece.size();
        return dropped_ > kMaxDropped ? 0 : piece.size();
    }
    // The limit is checked before anything is counted or stored. With a limit of 100, 90 bytes
    // already received and a piece of 20, the total of 110 exceeds the limit, and none of that
    // piece reaches the sink.
    if (request_.max_body_bytes && received_ + piece.size() > *request_.max_body_bytes) {
        too_large_ = true;
        return 0;
    }
    received_ += piece.size();
    // The sink takes precedence: send passes a sink and no handlers, and stream passes handlers
    // and no sink.
    if (sink_ != nullptr) {
        sink_->append(piece);
    } else if (handlers_ != nullptr && handlers_->on_chunk && !handlers_->on_chunk(piece)) {
        stopped_ = true;
        // A linger of zero or less aborts at once. Otherwise stopped_ stays set and the rest of
        // the body is read until linger_end_.
        if (request_.linger.count() <= 0) return 0;
        lingering_ = true;
        linger_end_ = last_activity_ + request_.linger;
    }
    return piece.size();
}

// The URL, scheme and https policy are checked before any option is set, so a rejected URL never
// reaches curl. Headers are appended to `list`, which the caller frees on success and on error
// alike.
std::optional<Error> Hop::configure(CURL* easy, const std::string& url, const std::string& method,
                                    const std::string& body, curl_slist*& list, const Headers& headers) {
    auto parts = parse_url(url);
    if (!parts) return make_error(ErrorKind::send, fmt::format("URL rejected: malformed address"));
    if (!allowed_scheme(parts->scheme)) {
        return make_error(ErrorKind::send, fmt::format("unsupported protocol \"{}\"", parts->scheme));
    }
    // Under https_only, plain http is still allowed to loopback hosts when allow_loopback_http is
    // set.
    if (request_.https_only && parts->scheme != "https" &&
        !(request_.allow_loopback_http && is_loopback_host(parts->host))) {
        return make_error(ErrorKind::send, "plain http refused: https only");
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    for (const auto& [name, address] : request_.resolve) {
        if (iequals(name, parts->host)) {
            resolve_list_ = curl_slist_append(resolve_list_, fmt::format("{}:{}:{}", name, parts->port, address).c_str());
        }
    }
    if (resolve_list_ != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list_);
    // curl is limited to http and https and never follows a Location itself; perform follows
    // redirects so that its own checks run for each hop.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Response headers from a proxy CONNECT are kept out of header_line, so they are never taken
    // for the server's head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request_.connect_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
    }

    // Proxies: every profile sets both options, so the environment never decides on its own.
    const ProxyProfile& proxy = request_.proxy;
    using Kind = ProxyProfile::Kind;
    std::string proxy_url;
    std::string no_proxy;
    switch (proxy.kind) {
        case Kind::none: break;
        case Kind::environment:
            if (!is_loopback_host(parts->host)) {
                proxy_url = parts->scheme == "https" ? env_value("HTTPS_PROXY", "https_proxy")
                                                     : env_value("HTTP_PROXY", "http_proxy");
                no_proxy = env_value("NO_PROXY", "no_proxy");
            }
            break;
        case Kind::http:
        case Kind::https:
        case Kind::socks5:
        case Kind::socks5h: {
            // The table is indexed by the enum's numeric value, so it gives the right scheme only
            // while http through socks5h have values 2 to 5.
            static constexpr const char* schemes[] = {"", "", "http", "https", "socks5", "socks5h"};
            std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
            proxy_url = fmt::format("{}://{}:{}", schemes[static_cast<int>(proxy.kind)], host, proxy.port);
            break;
        }
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
    // When there is no proxy URL (kind none, or a loopback host under environment), NOPROXY "*"
    // exempts every host.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy_url.empty() ? "*" : no_proxy.c_str());
    // Profile credentials are sent only with an explicit proxy, never with a proxy taken from the
    // environment.
    if (!proxy_url.empty() && proxy.kind != Kind::environment && !proxy.username.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.username.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }

    bool has_content_type = false;
    for (const Header& h : headers) {
        if (!valid_header(h.name, h.value)) {
            // The value may be a secret: name the header only.
            return make_error(ErrorKind::send, fmt::format("invalid value for header \"{}\"", h.name));
        }
        if (iequals(h.name, "Content-Type")) has_content_type = true;
        // "Name;" is how the library sends a header with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    // An empty "Expect:" line removes the Expect header that curl would otherwise add to requests
    // with a body.
    list = curl_slist_append(list, "Expect:");

    // POST, PUT and PATCH send a body even when it is empty, in which case its declared size is 0.
    bool send_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!send_body && method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (send_body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            // An empty "Content-Type:" removes the form type that curl sets for POSTFIELDS, unless
            // the caller gave a type of their own.
            if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
        }
        // Every method except a POST with a body is set by name. For DELETE without a body, that
        // name is the whole request line's verb; PUT with a body gets both POSTFIELDS and the
        // custom verb PUT.
        if (method != "POST" || !send_body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // curl keeps using this list during the transfer, and run holds it until it returns.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return std::nullopt;
}

// This borrows handles, configures them, and drives the multi handle until curl reports
// completion, the token cancels, or a local limit ends the loop. It then turns the recorded state
// into an Outcome.
Hop::Outcome Hop::run(const std::string& url, const std::string& method, const std::string& body,
                      const Headers& headers, const CancelToken& cancel) {
    Outcome out;
    Lent handles(request_);
    if (!(*handles).ready()) {
        out.error = make_error(ErrorKind::send, "could not create the HTTP client");
        return out;
    }
    CURL* const easy = (*handles).easy;
    CURLM* const multi = (*handles).multi;
    curl_slist* raw_list = nullptr;
    auto config_error = configure(easy, url, method, body, raw_list, headers);
    // The list is wrapped before the error check, so it is freed on the error path too.
    std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
    if (config_error) {
        out.error = std::move(config_error);
        return out;
    }

    curl_multi_add_handle(multi, easy);
    CURLM* multi_ptr = multi;
    // The wakeup interrupts curl_multi_poll, so a cancel is noticed at once instead of after the
    // poll's wait.
    auto subscription = cancel.on_cancel([multi_ptr] { curl_multi_wakeup(multi_ptr); });

    std::optional<CURLcode> result;
    std::optional<Error> local;  // a limit or the token ended the transfer
    while (!result) {
        if (cancel.is_cancelled()) {
            local = make_error(ErrorKind::cancelled, "cancelled");
            break;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        // The token is looked at before the outcome, so a cancel wins over a reply that is ready.
        if (cancel.is_cancelled()) {
            local = make_error(ErrorKind::cancelled, "cancelled");
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        if (result) break;
        auto now = Clock::now();
        // The wait starts at 500 ms and shrinks to the nearest of linger end, deadline, head end
        // and idle end. With the deadline 120 ms away and the idle end 300 ms away, the poll waits
        // 120 ms.
        auto wait = std::chrono::milliseconds(500);
        if (lingering_) {
            // This break leaves both result and local empty, which the code below reports as a
            // handler stop.
            if (now >= linger_end_) break;  // the body did not end in time: the connection closes
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(linger_end_ - now));
        }
        if (deadline_ != Clock::time_point::max()) {
            if (now >= deadline_) {
                local = make_error(ErrorKind::timeout,
                                   fmt::format("operation timed out after {} ms", request_.total_timeout.count()));
                local->timeout = TimeoutKind::total;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
        }
        // The head timeout counts from the Hop's start until the final head arrives. From then on,
        // the idle timeout counts from the last head or body activity.
        if (!head_done_ && request_.head_timeout.count() > 0) {
            auto head_end = started_ + request_.head_timeout;
            if (now >= head_end) {
                local = make_error(ErrorKind::timeout, fmt::format("no reply within {} ms",
                                                                   request_.head_timeout.count()));
                local->timeout = TimeoutKind::head;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(head_end - now));
        }
        if (head_done_ && request_.idle_timeout.count() > 0) {
            auto idle_end = last_activity_ + request_.idle_timeout;
            if (now >= idle_end) {
                local = make_error(ErrorKind::timeout, fmt::format("no data received for {} ms",
                                                                   request_.idle_timeout.count()));
                local->timeout = TimeoutKind::idle;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle_end - now));
        }
        // The wait is at least 1 ms, so the poll always blocks briefly rather than returning at
        // once.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())), nullptr);
    }
    subscription.reset();

    char* ip = nullptr;
    // These values are read while the easy handle still holds this transfer's data, before the
    // destructor of Lent resets it.
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) out.primary_ip = ip;
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    curl_multi_remove_handle(multi, easy);

    out.head = head_;
    out.head.url = url;
    // The error records whether a final head arrived, and carries its status only in that case.
    auto fill = [&](Error e) {
        e.head_received = head_done_;
        if (head_done_) e.status = head_.status;
        out.error = std::move(e);
        return out;
    };
    if (local) return fill(std::move(*local));
    // There is no result either when the linger time ran out or when curl aborted after the drop
    // limit; both count as a stop by the handler, not as an error.
    if (!result || (lingering_ && *result != CURLE_OK)) {
        // A handler had ended the transfer; only the dropping of the rest did not finish.
        out.stopped = true;
        return out;
    }
    if (*result == CURLE_OK) {
        if (follow_) {
            char* location = nullptr;
            // curl gives the Location resolved against the current URL, so relative redirects
            // arrive absolute.
            if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
                out.follow = true;
                out.redirect_url = location;
            } else {
                return fill(make_error(ErrorKind::send, "redirect without a usable Location"));
            }
        }
        return out;
    }
    // The flags set by the callbacks are checked in a fixed order (status, then size, then stop)
    // before curl's generic write error is reported.
    if (status_refused_) {
        Error e = make_error(ErrorKind::status, status_line(head_.status));
        return fill(std::move(e));
    }
    if (too_large_) {
        return fill(make_error(ErrorKind::too_large,
                               fmt::format("response body exceeds {} bytes", *request_.max_body_bytes)));
    }
    if (stopped_) {
        out.stopped = true;
        return out;
    }
    std::string message = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(*result);
    // A timeout with no connect time recorded means the connection never completed, so it is
    // reported as a connect timeout.
    if (*result == CURLE_OPERATION_TIMEDOUT && connect_time == 0) {
        Error e = make_error(ErrorKind::timeout, message);
        e.timeout = TimeoutKind::connect;
        return fill(std::move(e));
    }
    // The kind is body if the final head had arrived and send otherwise; refused is set only when
    // the OS reported ECONNREFUSED.
    Error e = make_error(head_done_ ? ErrorKind::body : ErrorKind::send, message);
    e.refused = *result == CURLE_COULDNT_CONNECT && os_error == ECONNREFUSED;
    e.cause = failure_cause(*result);
    return fill(std::move(e));
}

// The request's URL, method, body and headers are copied so that redirects can rewrite them. One
// deadline covers the whole chain, which makes at most max_redirects + 1 requests.
std::expected<Head, Error> perform(const Request& request, const StreamHandlers* handlers, std::string* sink,
                                   const CancelToken& cancel) {
    global_init();
    if (cancel.is_cancelled()) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled"));
    auto deadline = request.total_timeout.count() > 0 ? Clock::now() + request.total_timeout
                                                      : Clock::time_point::max();
    std::string url = request.url;
    std::string method = request.method;
    std::string body = request.body;
    Headers headers = request.headers;
    for (int hop = 0;; ++hop) {
        Hop one(request, handlers, sink, deadline, request.max_redirects > 0);
        auto out = one.run(url, method, body, headers, cancel);
        if (out.error) return std::unexpected(std::move(*out.error));
        if (!out.follow) return out.head;

        // With max_redirects 2, hops 0 and 1 are followed; if hop 2 is also a redirect, 2 >= 2 and
        // the chain ends with an error.
        if (hop >= request.max_redirects) {
            return std::unexpected(make_error(ErrorKind::send, fmt::format("stopped after {} redirects",
                                                                           request.max_redirects)));
        }
        auto from = parse_url(url);
        auto to = parse_url(out.redirect_url);
        if (!to || !allowed_scheme(to->scheme)) {
            return std::unexpected(make_error(ErrorKind::send, "redirect to a protocol other than http or https refused"));
        }
        std::string from_ip = out.primary_ip;
        // Through a proxy, the primary IP is the proxy's own address, so the origin host is
        // resolved instead; the same happens when curl reported no IP.
        if (request.proxy.kind != ProxyProfile::Kind::none || from_ip.empty()) {
            auto resolved = from ? resolve_host(from->host, request) : std::vector<std::string>{};
            from_ip = resolved.empty() ? std::string() : resolved.front();
        }
        // The check is skipped when the source address is unknown. Only a move from a public
        // address to a non-public one is refused.
        if (!from_ip.empty() &&
            !redirect_hop_allowed(request.address_class, from_ip, static_cast<std::uint16_t>(from ? from->port : 0),
                                  resolve_host(to->host, request), static_cast<std::uint16_t>(to->port))) {
            return std::unexpected(make_error(ErrorKind::send,
                                              "redirect from a public to a loopback, private or link-local address refused"));
        }
        int status = out.head.status;
        // A 303 turns any method but HEAD into a GET; a 301 or 302 does so only for POST. A 307 or
        // 308 keeps both the method and the body.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
            std::erase_if(headers, [](const Header& h) {
                return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
            });
        }
        // A change of scheme, host or port counts as a new origin.
        if (from && (from->host != to->host || from->port != to->port || from->scheme != to->scheme)) {
            // Credentials meant for one origin do not travel to another.
            std::erase_if(headers, [](const Header& h) {
                return iequals(h.name, "Authorization") || iequals(h.name, "Cookie");
            });
        }
        url = out.redirect_url;
        // The sink is cleared so that the returned body holds only the final hop's data.
        if (sink != nullptr) sink->clear();
    }
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only the double quote, CR and LF are percent-encoded, so a name cannot close its quoted
// parameter or its header line: a"b becomes a%22b.
std::string form_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

}  // namespace

// Names are compared without regard to case, and only the first match is returned.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

void Request::set_json(std::string json) {
    body = std::move(json);
    // Any existing Content-Type, whatever its case, is replaced, so exactly one is sent.
    std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
    headers.push_back({"Content-Type", "application/json"});
}

// The entire value must be an unsigned decimal number. "", "12abc", "-1", and values that overflow
// 64 bits all give nullopt.
std::optional<std::uint64_t> Head::content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || ptr != value->data() + value->size()) return std::nullopt;
    return n;
}

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::send: return "send";
        case ErrorKind::status: return "status";
        case ErrorKind::body: return "body";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::too_large: return "too_large";
        case ErrorKind::cancelled: return "cancelled";
    }
    return "unknown";
}

// On failure the Response, and any partial body in it, is discarded.
std::expected<Response, Error> send(const Request& request, const CancelToken& cancel) {
    Response response;
    auto head = perform(request, nullptr, &response.body, cancel);
    if (!head) return std::unexpected(std::move(head.error()));
    response.head = std::move(*head);
    return response;
}

std::expected<Head, Error> stream(const Request& request, const StreamHandlers& handlers, const CancelToken& cancel) {
    return perform(request, &handlers, nullptr, cancel);
}

Multipart& Multipart::add_field(std::string name, std::string value) {
    parts.push_back({std::move(name), std::nullopt, std::nullopt, std::move(value)});
    return *this;
}

Multipart& Multipart::add_file(std::string name, std::string filename, std::string data,
                               std::optional<std::string> content_type) {
    parts.push_back({std::move(name), std::move(filename), std::move(content_type), std::move(data)});
    return *this;
}

// Each part is written as a delimiter line, a Content-Disposition with an optional filename, an
// optional Content-Type, a blank line, the data, and CRLF. The closing delimiter ends in "--". The
// data is not searched for the boundary.
std::string Multipart::encode() const {
    std::string out;
    for (const MultipartPart& part : parts) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + form_escape(part.name) + "\"";
        if (part.filename) out += "; filename=\"" + form_escape(*part.filename) + "\"";
        out += "\r\n";
        if (part.content_type) out += "Content-Type: " + *part.content_type + "\r\n";
        out += "\r\n";
        out += part.data;
        out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

void Multipart::apply_to(Request& request) {
    // The boundary is made only once and kept on later calls: "----qvform" followed by four
    // random_device values, each written as at least 8 hex digits.
    if (boundary.empty()) {
        std::random_device random;
        boundary = "----qvform";
        for (int i = 0; i < 4; ++i) boundary += fmt::format("{:08x}", random());
    }
    request.body = encode();
    std::erase_if(request.headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
    request.headers.push_back({"Content-Type", content_type()});
}

// IPv4 is tried first, then IPv6. Text that is neither, such as a hostname, counts as public.
AddressClass classify_address(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::uint32_t a = ntohl(v4.s_addr);
        if (a == 0) return AddressClass::unspecified;
        if ((a >> 24) == 127) return AddressClass::loopback;
        if ((a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 24) == 0 ||
            (a >> 22) == (100u << 2 | 1u)) {  // 10/8, 172.16/12, 192.168/16, 0/8, 100.64/10
            return AddressClass::private_address;
        }
        if ((a >> 16) == 0xA9FE) return AddressClass::link_local;
        return AddressClass::public_address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        static const unsigned char zero[16] = {};
        if (std::memcmp(b, zero, 16) == 0) return AddressClass::unspecified;
        if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return AddressClass::loopback;
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0) {
            return classify_address(fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]));
        }
        // fe80::/10 is link-local and fc00::/7 is private; every other IPv6 address is public.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::link_local;
        if ((b[0] & 0xfe) == 0xfc) return AddressClass::private_address;
        return AddressClass::public_address;
    }
    return AddressClass::public_address;
}

// This is refused only when a public source leads to a non-public target. An empty target list
// passes.
bool redirect_hop_allowed(std::string_view from_ip, const std::vector<std::string>& to_ips) {
    if (classify_address(from_ip) != AddressClass::public_address) return true;
    return std::all_of(to_ips.begin(), to_ips.end(),
                       [](const std::string& ip) { return classify_address(ip) == AddressClass::public_address; });
}

bool redirect_hop_allowed(const AddressClassifier& classify, std::string_view from_ip, std::uint16_t from_port,
                          const std::vector<std::string>& to_ips, std::uint16_t to_port) {
    // A custom classifier also receives ports; without one, the default rule above applies and
    // ports are ignored.
    if (!classify) return redirect_hop_allowed(from_ip, to_ips);
    if (classify(from_ip, from_port) != AddressClass::public_address) return true;
    return std::all_of(to_ips.begin(), to_ips.end(), [&](const std::string& ip) {
        return classify(ip, to_port) == AddressClass::public_address;
    });
}

std::vector<std::string> resolve_addresses(const std::string& host, const Request& request) {
    std::string bare = host;
    // Brackets are stripped first, so "[::1]" is looked up as "::1".
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return resolve_host(bare, request);
}

bool valid_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return false;
    // The view is built with length 3 so that the NUL character is searched for along with CR and
    // LF.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace qv::http
