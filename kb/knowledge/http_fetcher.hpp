#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "util/request_context.hpp"

// Downloads one web page or feed the way a browser would ask for it, within a time and a size
// limit, and decodes it to UTF-8. The service's one way of reading the web.
namespace qv::kb::knowledge {

struct FetchedPage {
    std::string url;           // the final address after redirects
    std::string content_type;  // as received, possibly empty
    std::string body;          // decoded to UTF-8
};

struct FetcherOptions {
    std::chrono::milliseconds limit{std::chrono::seconds(15)};  // the whole exchange
    std::uint64_t max_bytes = 8388608;
    int max_redirects = 10;
    http::ProxyProfile proxy = http::ProxyProfile::from_environment();
    http::AddressClassifier address_class;  // tests stand a public address in for a loopback one
};

class HttpFetcher {
public:
    explicit HttpFetcher(FetcherOptions options = {}) : options_(std::move(options)) {}
    Result<FetchedPage> fetch(const RequestContext& ctx, const std::string& address) const;

private:
    FetcherOptions options_;
};

// Trimmed, parsed and written back: "invalid url", "url must be http or https".
Result<std::string> normalize_web_url(std::string_view address);

// The encoding sniffing of a page: a byte-order mark, the Content-Type's charset, an XML
// declaration's encoding, a meta declaration in the first 1,024 bytes, UTF-8 when the bytes are
// valid UTF-8, else windows-1252.
std::string decode_page(std::string_view bytes, std::string_view content_type);

}  // namespace qv::kb::knowledge
