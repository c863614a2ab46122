// The frame splitter on any bytes cut into any chunks: the frames never depend on where the
// chunks were cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sse/frames.hpp"

namespace {
std::vector<std::string> frames_of(const std::vector<std::string_view>& chunks) {
    qv::sse::FrameSplitter splitter(256);
    std::vector<std::string> out;
    for (auto c : chunks) {
        for (auto& f : splitter.feed(c)) out.push_back(std::move(f));
    }
    if (auto last = splitter.finish()) out.push_back(std::move(*last));
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the cut points; the rest is the stream.
    const unsigned step = 1 + data[0] % 7;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> whole{stream};
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < stream.size(); at += step) pieces.push_back(stream.substr(at, step));
    if (frames_of(whole) != frames_of(pieces)) std::abort();
    for (const auto& f : frames_of(whole)) {
        if (f.find('\r') != std::string::npos || f.find("\n\n") != std::string::npos) std::abort();
    }
    return 0;
}
