/*
 * Generates images for the configured image model and returns each as base64 with a MIME type.
 * new_image chooses between a mock and an OpenAI-compatible client. The mock draws gradient PNGs
 * seeded by an FNV-1a hash of the prompt, so the same prompt always gives the same images. The
 * provider client posts to /images/generations, asking for base64 data first and asking again
 * without response_format when the provider rejects it. It loops until it has n images and
 * downloads entries that come only as links. Those downloads pass an address check first, and
 * their type comes from the header or, when that is missing, from content sniffing of the bytes.
 */
#include "llm/image.hpp"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "embedding/client.hpp"
#include "embedding/openai_client.hpp"
#include "http/url.hpp"
#include "llm/errors.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::llm {

const Error kImageNotConfigured = Error::sentinel("未配置生图模型");

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kEmptyResult = "生图服务返回空结果";
constexpr const char* kNoImageData = "生图服务未返回图片数据";

// Example: 0 or negative gives 1, and 7 gives 4.
std::int64_t bounded_count(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, 4); }

// Matches provider texts such as "response_format is not supported", which trigger one retry
// without that parameter.
bool unsupported_response_format(const Error& e) {
    const std::string t = text::ascii_lower(e.text());
    return t.find("response_format") != std::string::npos &&
           (t.find("unsupported") != std::string::npos || t.find("not supported") != std::string::npos);
}

// ---- content sniffing of a download without a type ------------------------------------------

bool starts(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// `sig` with '?' bytes matching anything.
bool masked(std::string_view data, std::string_view sig) {
    // Data shorter than the signature never matches, so a short download falls through to the
    // later checks.
    if (data.size() < sig.size()) return false;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        if (sig[i] != '?' && data[i] != sig[i]) return false;
    }
    return true;
}

// Tags are upper case and the data is folded to match. The next byte must be a space or '>', so
// "<bold>" does not count as "<B" while "<b>" does.
bool html_tag(std::string_view data, std::string_view tag) {
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        char c = data[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != tag[i]) return false;
    }
    return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

// The first four bytes give the ftyp box size, big-endian, which must be at least 12, a multiple
// of 4 and inside the data. Brands are then read in 4-byte steps from offset 8. Example: a 24-byte
// box checks offsets 8, 16 and 20.
bool is_mp4(std::string_view data) {
    if (data.size() < 12) return false;
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    const std::uint32_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    if (box < 12 || box % 4 != 0 || data.size() < box || data.substr(4, 4) != "ftyp") return false;
    for (std::size_t at = 8; at + 3 <= box; at += 4) {
        if (at == 12) continue;  // the minor version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string sniff_mime_type(std::string_view bytes) {
    // Only the first 512 bytes count. Leading blanks are skipped for the HTML and XML tests only,
    // while binary signatures must start at byte 0.
    std::string_view data = bytes.substr(0, 512);
    std::string_view text = data;
    while (!text.empty() && std::string_view("\t\n\f\r ").find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                 "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
        if (html_tag(text, tag)) return "text/html; charset=utf-8";
    }
    if (starts(text, "<?xml")) return "text/xml; charset=utf-8";
    if (starts(data, "%PDF-")) return "application/pdf";
    if (starts(data, "%!PS-Adobe-")) return "application/postscript";
    if (starts(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (starts(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (starts(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    // Checked in table order and the first match wins; '?' bytes in a signature skip the RIFF and
    // FORM size fields.
    static const struct {
        std::string_view sig;
        const char* type;
    } kSignatures[] = {
        {std::string_view("\0\0\1\0", 4), "image/x-icon"},
        {std::string_view("\0\0\2\0", 4), "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"RIFF????WEBPVP", "image/webp"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"FORM????AIFF", "audio/aiff"},
        {"ID3", "audio/mpeg"},
        {std::string_view("OggS\0", 5), "application/ogg"},
        {std::string_view("MThd\0\0\0\6", 8), "audio/midi"},
        {"RIFF????AVI ", "video/avi"},
        {"RIFF????WAVE", "audio/wave"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {std::string_view("\0\1\0\0", 4), "font/ttf"},
        {"OTTO", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {std::string_view("Rar!\x1A\x07\0", 7), "application/x-rar-compressed"},
        {std::string_view("Rar!\x1A\x07\1\0", 8), "application/x-rar-compressed"},
    };
    for (const auto& s : kSignatures) {
        if (masked(data, s.sig)) return s.type;
    }
    if (is_mp4(data)) return "video/mp4";
    // Any control byte except tab, LF, FF, CR and ESC marks the data as binary; otherwise it is
    // taken as UTF-8 text.
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

// Example: "800 X 600" becomes (800, 600). "2x8192", "1024x" and "square" all give 1024 x 1024
// because a side is out of range, empty or missing. Only the first 'x' splits the two sides.
std::pair<int, int> parse_image_size(std::string_view size) {
    constexpr std::pair<int, int> kDefault{1024, 1024};
    const std::string low = text::ascii_lower(size);
    const auto x = low.find('x');
    if (x == std::string::npos) return kDefault;
    auto side = [](std::string_view s) -> int {
        s = text::trim(s);
        int v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole trimmed side must be digits, so "12px" is refused rather than read as 12.
        if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 16 || v > 4096) return -1;
        return v;
    };
    const int w = side(std::string_view(low).substr(0, x));
    const int h = side(std::string_view(low).substr(x + 1));
    if (w < 0 || h < 0) return kDefault;
    return {w, h};
}

std::uint32_t fnv1a32(std::string_view bytes) {
    // The standard 32-bit FNV offset basis and prime: each byte is xored in, then the hash is
    // multiplied.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

Result<std::string> render_gradient_png(int width, int height, std::uint32_t seed) {
    // Different bit ranges of the seed pick each channel. Top channels fall in 80..199, 60..179
    // and 120..239; bottom channels in 20..79, 20..79 and 60..139.
    const int top[3] = {static_cast<int>(80 + seed % 120), static_cast<int>(60 + (seed >> 8) % 120),
                        static_cast<int>(120 + (seed >> 16) % 120)};
    const int bottom[3] = {static_cast<int>(20 + (seed >> 4) % 60), static_cast<int>(20 + (seed >> 12) % 60),
                           static_cast<int>(60 + (seed >> 20) % 80)};
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // t runs from 0 on the first row to 1 on the last, so each row is one blended colour. With
        // a height of 1 the whole image takes the top colour.
        const double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
        unsigned char rgba[4] = {0, 0, 0, 255};
        for (int c = 0; c < 3; ++c) rgba[c] = static_cast<unsigned char>(top[c] + (bottom[c] - top[c]) * t);
        unsigned char* row = pixels.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) std::memcpy(row + x * 4, rgba, 4);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call, given no buffer, only reports the needed size; the second writes into a
    // buffer of that size.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
        return fail(Error(image.message).wrap("生成占位图失败: "));
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
        return fail(Error(image.message).wrap("生成占位图失败: "));
    }
    // Trims to the size the second write actually reported.
    out.resize(size);
    return out;
}

namespace {

class MockImage final : public ImageClient {
public:
    // The context is ignored, since nothing leaves the process. Each image adds j*15663 to the
    // seed, so images in one batch differ while a repeated prompt reproduces the batch.
    Result<std::vector<ImageResult>> generate(const RequestContext&, const ImageRequest& req) override {
        const auto [w, h] = parse_image_size(req.size);
        const std::int64_t n = bounded_count(req.n);
        const std::uint32_t seed = fnv1a32(req.prompt);
        std::vector<ImageResult> out;
        for (std::int64_t j = 0; j < n; ++j) {
            auto png = render_gradient_png(w, h, seed + static_cast<std::uint32_t>(j) * 15663u);
            if (!png) return fail(png.error());
            out.push_back({text::base64_encode(*png), "image/png"});
        }
        return out;
    }
};

class OpenAiImage final : public ImageClient {
public:
    OpenAiImage(std::string base_url, std::string model, ProviderEndpoint endpoint, ImageOptions options)
        : base_url_(std::move(base_url)),
          model_(std::move(model)),
          endpoint_(std::move(endpoint)),
          options_(std::move(options)) {}

    Result<std::vector<ImageResult>> generate(const RequestContext& ctx, const ImageRequest& req) override {
        const std::int64_t n = bounded_count(req.n);
        std::vector<ImageResult> out;
        // A provider may return fewer images than asked, so only the remainder is requested each
        // round. generate_once fails on an empty result, so every round that returns adds at least
        // one image.
        while (static_cast<std::int64_t>(out.size()) < n) {
            auto more = generate_once(ctx, req, n - static_cast<std::int64_t>(out.size()));
            if (!more) return fail(more.error());
            for (ImageResult& im : *more) out.push_back(std::move(im));
        }
        // Drops any extra images a provider sent beyond n.
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    Result<std::vector<ImageResult>> generate_once(const RequestContext& ctx, const ImageRequest& req,
                                                   std::int64_t count) {
        // The provider's failure stays unwrapped here so its text can be checked for the
        // response_format rejection.
        auto sent = request(ctx, req, count, true);
        if (!sent && unsupported_response_format(sent.error())) sent = request(ctx, req, count, false);
        // Errors that already name a provider keep it; the rest get this endpoint's provider name.
        if (!sent) return fail(wrap_provider_error(endpoint_.provider, sent.error()));
        json doc = json::parse(sent->body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            return fail(local_failure(endpoint_, "parse images response: the reply is not a JSON object"));
        }
        // A missing "data" field defaults to an empty array and so reports the empty result.
        const json data = doc.value("data", json::array());
        if (!data.is_array() || data.empty()) return fail(kEmptyResult);
        std::vector<ImageResult> out;
        for (const json& entry : data) {
            // Entries that are not objects, or have neither field, are skipped; b64_json wins over
            // url and is labelled PNG.
            if (!entry.is_object()) continue;
            const json b64 = entry.value("b64_json", json());
            if (b64.is_string() && !b64.get_ref<const std::string&>().empty()) {
                out.push_back({b64.get<std::string>(), "image/png"});
                continue;
            }
            const json url = entry.value("url", json());
            if (url.is_string() && !url.get_ref<const std::string&>().empty()) {
                auto image = fetch_image_url(ctx, url.get<std::string>());
                // One failed download fails the whole batch.
                if (!image) return fail(image.error());
                out.push_back(std::move(*image));
            }
        }
        if (out.empty()) return fail(kNoImageData);
        return out;
    }

    Result<ProviderReply> request(const RequestContext& ctx, const ImageRequest& req, std::int64_t count,
                                  bool with_format) {
        // ordered_json keeps the fields in insertion order. The replace handler keeps dump from
        // throwing on invalid UTF-8 in the prompt.
        ordered_json body;
        body["prompt"] = req.prompt;
        body["model"] = model_;
        body["n"] = bounded_count(count);
        if (!req.size.empty()) body["size"] = req.size;
        if (with_format) body["response_format"] = "b64_json";
        http::Request out{.method = "POST", .url = base_url_ + "/images/generations"};
        out.add_header("Accept", "application/json");
        out.set_json(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
        auto reply = exchange(ctx, endpoint_, std::move(out));
        if (!reply) return fail(reply.error());
        if (!reply->success()) return fail(reply_failure(endpoint_, *reply));
        return reply;
    }

    http::AddressClass class_of(const std::string& ip, std::uint16_t port) const {
        // The classifier from the options replaces the built-in one; only that classifier is given
        // the port.
        return options_.address_class ? options_.address_class(ip, port) : http::classify_address(ip);
    }

    // A link counts as a hop from the provider: a public provider may not send us into a private
    // network, while one on the loopback or the LAN may link to its own.
    bool link_allowed(const std::string& link) const {
        // The check passes when either URL fails to parse or the provider's host resolves to
        // nothing. Only the provider's first address decides whether it is public. Every address
        // of the link must be public, and a link host that resolves to no address passes.
        const auto from = http::parse_url(base_url_);
        const auto to = http::parse_url(link);
        if (!from || !to) return true;  // the request itself fails on a bad address
        auto port = [](const http::Url& u) {
            int p = 0;
            std::from_chars(u.port.data(), u.port.data() + u.port.size(), p);
            // Without an explicit port the default is 443 for https and 80 for any other scheme.
            if (p == 0) p = u.scheme == "https" ? 443 : 80;
            return static_cast<std::uint16_t>(p);
        };
        const auto from_ips = http::resolve_addresses(from->host);
        if (from_ips.empty()) return true;
        if (class_of(from_ips.front(), port(*from)) != http::AddressClass::public_address) return true;
        const auto to_ips = http::resolve_addresses(to->host);
        return std::all_of(to_ips.begin(), to_ips.end(), [&](const std::string& ip) {
            return class_of(ip, port(*to)) == http::AddressClass::public_address;
        });
    }

    Result<ImageResult> fetch_image_url(const RequestContext& ctx, const std::string& link) {
        // The provider name is cleared because the link's host is not the provider. The message is
        // prefixed with the download failure text while the classification stays attached.
        auto transport = [](const Error& e) {
            // The transport's classification stays attached under the download's own text.
            ApiError api = as_api_error(e);
            api.provider.clear();
            std::string message = api.message;
            return Error::with_detail(std::move(message), std::move(api)).wrap("下载生图失败: ");
        };
        if (!link_allowed(link)) {
            return fail(Error("link from a public provider to a loopback, private or link-local address refused")
                            .wrap("下载生图失败: "));
        }
        // The download carries only limits and a proxy, with no provider name or key. Its reply
        // cap is max_download_bytes, 20 MiB by default.
        ProviderEndpoint download{.limits = options_.limits, .proxy = options_.proxy};
        download.limits.max_reply_bytes = options_.max_download_bytes;
        // Redirects are followed up to 10 times, and the address classifier is passed along with
        // the request.
        http::Request req{.url = link, .max_redirects = 10, .address_class = options_.address_class};
        auto reply = exchange_capped(ctx, download, std::move(req));
        if (!reply) return fail(transport(reply.error()));
        if (!reply->success()) return fail("下载生图失败: HTTP " + std::to_string(reply->head.status));
        // Checked only after a successful status, so a failed status reports that status rather
        // than the size.
        if (reply->oversized) return fail("生图数据过大");
        std::string mime = reply->head.header("Content-Type").value_or("");
        if (mime.empty()) mime = sniff_mime_type(reply->body);
        // Parameters are dropped, e.g. "image/jpeg; q=1" becomes "image/jpeg". Empty or generic
        // binary types are assumed to be PNG.
        if (const auto semi = mime.find(';'); semi != std::string::npos) mime = std::string(text::trim(mime.substr(0, semi)));
        if (mime.empty() || mime == "application/octet-stream") mime = "image/png";
        return ImageResult{text::base64_encode(reply->body), std::move(mime)};
    }

    std::string base_url_;
    std::string model_;
    ProviderEndpoint endpoint_;
    ImageOptions options_;
};

}  // namespace

Result<std::unique_ptr<ImageClient>> new_image(const knowledge::LlmConfig* cfg, ImageOptions options) {
    // The order of checks matters: a mock needs an image model but no key, and any other provider
    // needs a key. An empty base URL falls back to the embedding client's default.
    if (cfg == nullptr) return fail("llm config is nil");
    if (cfg->image_model.empty()) return fail(kImageNotConfigured);
    if (cfg->image_provider == "mock") return std::make_unique<MockImage>();
    if (cfg->image_api_key.empty()) return fail("image api_key is required");
    std::string base = cfg->image_base_url.empty() ? std::string(embedding::kDefaultBaseUrl)
                                                   : embedding::normalize_base_url(cfg->image_base_url);
    ProviderEndpoint endpoint{.provider = cfg->image_provider,
                              .api_key = cfg->image_api_key,
                              .limits = options.limits,
                              .proxy = options.proxy};
    return std::make_unique<OpenAiImage>(std::move(base), cfg->image_model, std::move(endpoint), std::move(options));
}

}  // namespace qv::kb::llm
