/*
 * Draws the application picture once, on first request, and returns the same buffer afterwards.
 * The buffer lives as long as the process, so callers may borrow its data.
 */
#include "shell/app_icon.hpp"

#include <cstddef>

namespace qv::shell {

namespace {

std::vector<unsigned char> draw_icon() {
    // A filled disc with a lighter ring, so it reads on dark and light panels alike.
    std::vector<unsigned char> px(static_cast<std::size_t>(kAppIconSize * kAppIconSize * 4), 0);
    // The midpoint between pixel centres, 15.5 for 32 pixels, which keeps the disc symmetric.
    const double c = (kAppIconSize - 1) / 2.0;
    for (int y = 0; y < kAppIconSize; ++y) {
        for (int x = 0; x < kAppIconSize; ++x) {
            const double d2 = (x - c) * (x - c) + (y - c) * (y - c);
            unsigned char* p = &px[static_cast<std::size_t>((y * kAppIconSize + x) * 4)];
            // Pixels within radius 15 get full alpha; the rest keep all four bytes zero and stay
            // transparent.
            if (d2 <= 15.0 * 15.0) {
                const bool ring = d2 >= 12.0 * 12.0;
                p[0] = ring ? 0x9b : 0x3b;
                p[1] = ring ? 0xb8 : 0x5b;
                p[2] = ring ? 0xff : 0xdb;
                p[3] = 0xff;
            }
        }
    }
    return px;
}

}  // namespace

const std::vector<unsigned char>& app_icon_pixels() {
    // A function-local static, so the drawing runs only once, even with concurrent first calls.
    static const std::vector<unsigned char> pixels = draw_icon();
    return pixels;
}

}  // namespace qv::shell
