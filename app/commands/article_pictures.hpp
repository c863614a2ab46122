#pragma once

// The picture addresses an article carries (imported, converted, pasted, from the knowledge base)
// are the article's data, never a permission: the application reads the daemon only for a file it
// stored, by name, and a local file only within the asset scope. Every reader and sender of an
// article's addresses asks here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

enum class PictureKind {
    daemon_file,  // a file the daemon stored, read at "/files/" and its name
    local_file,   // a regular file inside the asset scope
    remote,       // a picture of another host, left to whoever shows it
    data,         // a data address, carrying its own bytes
    refused,      // anything else: read nothing, send nothing
};

struct PictureAddress {
    PictureKind kind = PictureKind::refused;
    std::string daemon_name;            // daemon_file: the name as written in the address
    std::filesystem::path local_path;   // local_file: the resolved path to open
};

// What `address` may be used for. A local address is checked against the scope of `home` and the
// file standing there now; its links are resolved first.
PictureAddress classify_picture_address(std::string_view address, const std::filesystem::path& home);

// The addresses that may be handed on to the daemon, in order; the count of the others. The
// daemon's own pictures are named at `daemon_base` (its address now), whatever port the article
// gave: the daemon fetches what it is handed, and another port may be another service.
struct SendablePictures {
    std::vector<std::string> addresses;
    std::size_t refused = 0;
};
SendablePictures sendable_pictures(std::vector<std::string> addresses, const std::filesystem::path& home,
                                   std::string_view daemon_base);

// The Markdown handed to the document converter, which reads every picture it names: each
// picture's address, as the converter reads it, that is neither a data address nor another host's
// picture written plainly is emptied. Links, code and every other byte go as written.
std::string converter_safe_markdown(std::string_view markdown);

// An article's text as the daemon may be handed it at save: the daemon reads and uploads the
// pictures of what it publishes, so a picture whose address is refused leaves the text; `removed`
// counts them. Every other byte goes as written.
struct SendableText {
    std::string text;
    std::size_t removed = 0;
};
SendableText sendable_markdown(std::string_view markdown, const std::filesystem::path& home);
SendableText sendable_html(std::string_view html, const std::filesystem::path& home);

// The addresses of the pictures of a Markdown text as it reads, each once and in order; a picture
// whose address does not read is named by its destination as written.
std::vector<std::string> markdown_picture_addresses(std::string_view markdown);

// The text with the pictures of the addresses in `replacements` (as `markdown_picture_addresses`
// names them) pointed at their new address; an empty one leaves the picture without an address.
std::string replace_markdown_pictures(std::string_view markdown,
                                      const std::map<std::string, std::string, std::less<>>& replacements);

// Reads an open descriptor to its end and closes it; EFBIG once it holds more than `limit` bytes,
// checked as it is read, so a device or a file still growing is not read without end.
std::expected<std::string, int> read_descriptor(int fd, std::uint64_t limit);

// The bytes of a `local_file` picture: opened without following a link or waiting on a pipe, and
// read only when it is a regular file outside /proc and /sys; an errno otherwise.
std::expected<std::string, int> read_local_picture(const std::filesystem::path& resolved, std::uint64_t limit);

// The type a picture's file name gives it: "application/octet-stream" for a name it does not know.
std::string picture_type_of_name(std::string_view name);

}  // namespace qv::app
