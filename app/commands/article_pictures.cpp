#include "commands/article_pictures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "commands/picture_destinations.hpp"
#include "config/asset_scope.hpp"
#include "http/client.hpp"
#include "text/ascii.hpp"
#include "text/percent.hpp"
#include "util/file_path.hpp"

namespace qv::app {

namespace {

namespace fs = std::filesystem;

// Only the subject is lowered, so `prefix` must already be lower case; a subject shorter than the
// prefix never matches.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The RFC 3986 unreserved set; together with percent escapes, these are the only characters a
// daemon file name may be written in.
bool unreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The name of "http://127.0.0.1:<port>/files/<name>": one path segment of unreserved characters and
// percent escapes that, decoded, is no dot segment and holds no separator or control character.
// The port is not kept: the daemon is asked at the one it has now.
std::optional<std::string> daemon_file_name(std::string_view address) {
    constexpr std::string_view origin = "http://127.0.0.1:";
    if (!address.starts_with(origin)) return std::nullopt;
    std::string_view rest = address.substr(origin.size());
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 6 && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // The loop stops after six digits, so one to five digits pass; "1234567" stops at six and is
    // refused.
    if (digits == 0 || digits > 5) return std::nullopt;
    rest.remove_prefix(digits);
    constexpr std::string_view files = "/files/";
    if (!rest.starts_with(files)) return std::nullopt;
    const std::string_view name = rest.substr(files.size());
    if (name.empty()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (unreserved(name[i])) continue;
        // An escape needs two hex digits after '%': "%2F" moves i past both, while a trailing "%4"
        // falls through to the refusal.
        if (name[i] == '%' && i + 2 < name.size() && is_hex(name[i + 1]) && is_hex(name[i + 2])) {
            i += 2;
            continue;
        }
        return std::nullopt;
    }
    const std::string decoded = text::percent_decode(name);
    // Checked on the decoded form, so "%2E%2E" is refused as "..", and a '%' that decodes from
    // "%25" is refused too.
    if (decoded == "." || decoded == "..") return std::nullopt;
    const bool plain = std::ranges::none_of(decoded, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '%';
    });
    if (!plain) return std::nullopt;
    // The name is returned still encoded, as written; sendable_pictures appends it to the daemon's
    // current base.
    return std::string(name);
}

// The host of an http or https address, brackets of an IPv6 literal removed; none when the address
// carries a user part, which would hide the host that is reached.
std::optional<std::string> web_host(std::string_view address) {
    std::string_view rest;
    if (starts_with_nocase(address, "http://")) rest = address.substr(7);
    else if (starts_with_nocase(address, "https://")) rest = address.substr(8);
    else return std::nullopt;
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // "[::1]:8080" yields "::1"; the bracketed literal is not lowered.
        return std::string(authority.substr(1, close - 1));
    }
    // Any port is cut at the first colon: "Example.COM:443" yields "example.com".
    return text::ascii_lower(authority.substr(0, authority.find(':')));
}

// Another host's picture: not this machine nor its networks, by name or by any spelling of an
// address the resolver takes ("2130706433" and "0x7f.1" reach 127.0.0.1 too).
bool remote_host(std::string host) {
    // One trailing dot is dropped, so "localhost." is caught like "localhost".
    if (host.ends_with('.')) host.pop_back();
    if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return false;
    in6_addr v6{};
    // An IPv6 literal is classified as written; it is remote only when classify_address calls it
    // public.
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return http::classify_address(host) == http::AddressClass::public_address;
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) != 0) {
        std::array<char, INET_ADDRSTRLEN> dotted{};
        ::inet_ntop(AF_INET, &v4, dotted.data(), dotted.size());
        return http::classify_address(dotted.data()) == http::AddressClass::public_address;
    }
    // A name that is neither an address literal nor a localhost form counts as remote; it is not
    // resolved here.
    return true;
}

// The file a local address names, percent-decoded where the address form encodes it.
std::optional<std::string> local_path(std::string_view address) {
    auto decoded_path = [](std::string_view encoded) -> std::optional<std::string> {
        // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
        // name; the decoded path must be absolute.
        std::string path = text::percent_decode(encoded.substr(0, encoded.find_first_of("?#")));
        if (!path.starts_with('/')) return std::nullopt;
        return path;
    };
    for (std::string_view prefix : {"asset://localhost/", "http://asset.localhost/", "https://asset.localhost/"}) {
        if (starts_with_nocase(address, prefix)) return decoded_path(address.substr(prefix.size()));
    }
    if (starts_with_nocase(address, "file://")) {
        std::string_view rest = address.substr(7);
        if (starts_with_nocase(rest, "localhost/")) rest.remove_prefix(9);
        return decoded_path(rest);
    }
    // A bare absolute path is taken undecoded; "//host/x" is left out as a scheme-relative web
    // address.
    if (address.starts_with('/') && !address.starts_with("//")) return std::string(address);
    return std::nullopt;
}

// A data address, an anchor, a mail address, or an http(s) address of another host spelt plainly
// (letters, digits, dots and dashes, or a bracketed address), which the converter may be handed.
bool converter_may_have(std::string_view address) {
    if (starts_with_nocase(address, "data:") || starts_with_nocase(address, "mailto:") || address.starts_with('#'))
        return true;
    auto host = web_host(address);
    if (!host || host->empty()) return false;
    // Colons are allowed for IPv6 literals, since a host's port is already cut; any percent sign,
    // underscore or other character makes the host not plain.
    const bool plain = std::ranges::all_of(*host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    });
    return plain && remote_host(*host);
}

}  // namespace

std::string converter_safe_markdown(std::string_view markdown) {
    const auto pictures = markdown_picture_destinations(markdown);
    return rewrite_destinations(markdown, pictures,
                                [](const PictureDestination& d) -> std::optional<std::string> {
                                    // nullopt keeps a destination as written and an empty string
                                    // empties it; a data address is always kept, however it is
                                    // spelt.
                                    if (d.address && starts_with_nocase(*d.address, "data:"))
                                        return std::nullopt;
                                    // Another host's picture is kept only as it is written: a spelling the
                                    // converter undoes is not one the application has read.
                                    if (d.address && d.plain && converter_may_have(*d.address))
                                        return std::nullopt;
                                    return std::string();
                                });
}

namespace {

// A destination is kept only when it has an address that classify_picture_address does not refuse;
// every other one is emptied and counted in `removed`.
SendableText sendable(std::string_view text, std::span<const PictureDestination> pictures,
                      const fs::path& home) {
    SendableText out;
    out.text =
        rewrite_destinations(text, pictures, [&](const PictureDestination& d) -> std::optional<std::string> {
            if (d.address && classify_picture_address(*d.address, home).kind != PictureKind::refused)
                return std::nullopt;
            ++out.removed;
            return std::string();
        });
    return out;
}

std::string address_key(std::string_view text, const PictureDestination& d) {
    // The key callers share for a picture: its read address, or the raw destination bytes when
    // none was read, so such destinations can still be matched and replaced.
    return d.address ? *d.address : std::string(text.substr(d.begin, d.end - d.begin));
}

}  // namespace

SendableText sendable_markdown(std::string_view markdown, const fs::path& home) {
    return sendable(markdown, markdown_picture_destinations(markdown), home);
}

SendableText sendable_html(std::string_view html, const fs::path& home) {
    return sendable(html, html_picture_destinations(html), home);
}

std::vector<std::string> markdown_picture_addresses(std::string_view markdown) {
    std::vector<std::string> out;
    for (const PictureDestination& d : markdown_picture_destinations(markdown)) {
        std::string key = address_key(markdown, d);
        // Duplicates are dropped with a linear search, which keeps the order in which addresses
        // are first seen.
        if (std::ranges::find(out, key) == out.end()) out.push_back(std::move(key));
    }
    return out;
}

std::string replace_markdown_pictures(std::string_view markdown,
                                      const std::map<std::string, std::string, std::less<>>& replacements) {
    const auto pictures = markdown_picture_destinations(markdown);
    return rewrite_destinations(markdown, pictures,
                                [&](const PictureDestination& d) -> std::optional<std::string> {
                                    // Looked up by the same key markdown_picture_addresses
                                    // produced; a missing key keeps the picture, and an empty
                                    // value empties its address.
                                    const auto found = replacements.find(address_key(markdown, d));
                                    if (found == replacements.end()) return std::nullopt;
                                    return found->second;
                                });
}

PictureAddress classify_picture_address(std::string_view address, const fs::path& home) {
    PictureAddress out;
    if (auto name = daemon_file_name(address)) {
        out.kind = PictureKind::daemon_file;
        out.daemon_name = std::move(*name);
        return out;
    }
    if (starts_with_nocase(address, "data:")) {
        out.kind = PictureKind::data;
        return out;
    }
    auto path = local_path(address);
    // Not local: a web host outside this machine is remote, while a local host, an unknown scheme
    // or an address with a user part stays refused.
    if (!path) {
        auto host = web_host(address);
        if (host && remote_host(*host)) out.kind = PictureKind::remote;
        return out;
    }
    // Links are followed here and resolved by the scope; only a regular file is looked into, so a
    // pipe or a device standing under a picture's name is never opened.
    struct stat st {};
    if (!names_a_file(*path) || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    // The scope decides on the resolved path and returns it for the later open; a path outside the
    // scope stays refused.
    const config::AssetScope scope(home);
    auto decision = scope.check(*path);
    if (!decision.allowed) return out;
    out.kind = PictureKind::local_file;
    out.local_path = std::move(decision.path);
    return out;
}

SendablePictures sendable_pictures(std::vector<std::string> addresses, const fs::path& home,
                                   std::string_view daemon_base) {
    SendablePictures out;
    for (std::string& address : addresses) {
        PictureAddress picture = classify_picture_address(address, home);
        if (picture.kind == PictureKind::refused) ++out.refused;
        else if (picture.kind == PictureKind::daemon_file)
            out.addresses.push_back(std::string(daemon_base) + "/files/" + picture.daemon_name);
        else out.addresses.push_back(std::move(address));
    }
    return out;
}

std::expected<std::string, int> read_descriptor(int fd, std::uint64_t limit) {
    std::string bytes;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read is retried; any other error closes the descriptor and returns
            // its errno.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        // bytes.size() never exceeds limit, so the subtraction cannot wrap. With limit 100 and 90
        // bytes held, a 20-byte read fails with EFBIG; limit 0 accepts only an empty descriptor.
        if (static_cast<std::uint64_t>(n) > limit - bytes.size()) {
            ::close(fd);
            return std::unexpected(EFBIG);
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::expected<std::string, int> read_local_picture(const fs::path& resolved, std::uint64_t limit) {
    // O_NOFOLLOW makes the open fail when the last component is a link, O_NONBLOCK keeps the open
    // from waiting for a FIFO writer, and O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    struct statfs where {};
    // Checked on the open descriptor, so the file that is read is the one inspected even if the
    // path changes after classification; procfs and sysfs files get EACCES.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &where) != 0 ||
        where.f_type == PROC_SUPER_MAGIC || where.f_type == SYSFS_MAGIC) {
        ::close(fd);
        return std::unexpected(EACCES);
    }
    return read_descriptor(fd, limit);
}

std::string picture_type_of_name(std::string_view name) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    // A leading dot is no extension, so ".png" gives octet-stream, as does "a.tar.gz"; "dir/B.JPG"
    // gives "image/jpeg".
    const std::string ext = dot == std::string_view::npos || dot == 0 ? "" : text::ascii_lower(name.substr(dot + 1));
    if (ext == "png" || ext == "gif" || ext == "webp" || ext == "bmp" || ext == "avif") return "image/" + ext;
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace qv::app
