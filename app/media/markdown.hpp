#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::app {

// The target of the first Markdown image that points at a local file: a plain scan for "![", "]("
// and ")", the target trimmed, web and inline data addresses skipped. A title after the target
// stays part of it.
std::optional<std::string> first_img_src_from_markdown(std::string_view markdown);

}  // namespace qv::app
