// qv_embed_assets <interface folder> <output folder>
//
// Writes <output>/ui_assets.S, which pulls each file of the built interface in with .incbin as a
// brotli stream, and <output>/ui_assets_table.cpp, the table sorted by path with each file's size
// and, for scripts, the hash source of its uncompressed bytes, so the application hashes nothing at
// run time.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_if_changed(const fs::path& file, const std::string& bytes) {
    if (fs::exists(file) && read_bytes(file) == bytes) return true;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

std::string compress(const std::string& in, int quality) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), n) + "'";
}

// Paths become C++ string literals; anything but plain printable ASCII is escaped.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    // The quality changes only the packing time and size; any level decompresses the same way.
    const int quality = argc == 4 ? std::atoi(argv[3]) : BROTLI_MAX_QUALITY;
    if ((argc != 3 && argc != 4) || quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY) {
        std::fprintf(stderr, "usage: %s <interface folder> <output folder> [quality 0-11]\n", argv[0]);
        return 2;
    }
    const fs::path dist = argv[1], out = argv[2];
    const fs::path blobs = out / "compressed";
    fs::create_directories(blobs);

    std::vector<std::string> files;
    if (fs::is_directory(dist)) {
        for (const auto& entry : fs::recursive_directory_iterator(dist)) {
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dist).generic_string());
        }
    }
    // Keys are compared as "/" + path, so this order is the lookup's order too.
    std::sort(files.begin(), files.end());

    std::string asm_text = "/* generated: the built interface, brotli-compressed */\n";
    std::string decls, rows;
    std::size_t raw_total = 0, packed_total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = read_bytes(dist / files[i]);
        const std::string packed = compress(bytes, quality);
        if (packed.empty() && !bytes.empty()) {
            std::fprintf(stderr, "qv_embed_assets: could not compress %s\n", files[i].c_str());
            return 1;
        }
        const fs::path blob = blobs / (std::to_string(i) + ".br");
        if (!write_if_changed(blob, packed)) {
            std::fprintf(stderr, "qv_embed_assets: could not write %s\n", blob.c_str());
            return 1;
        }
        raw_total += bytes.size();
        packed_total += packed.size();

        const std::string sym = "qv_ui_asset_" + std::to_string(i);
        asm_text += "  .section .rodata.qv_ui_assets,\"a\"\n  .globl " + sym + "\n" + sym + ":\n";
        asm_text += "  .incbin \"" + blob.string() + "\"\n  .globl " + sym + "_end\n" + sym + "_end:\n";
        decls += "extern \"C\" const unsigned char " + sym + "[];\nextern \"C\" const unsigned char " + sym + "_end[];\n";
        const bool script = files[i].ends_with(".js");
        rows += "    {" + literal("/" + files[i]) + ", " + sym + ", " + sym + "_end, " + std::to_string(bytes.size()) +
                ", " + (script ? literal(script_hash(bytes)) : std::string("\"\"")) + "},\n";
    }
    asm_text += "  .section .note.GNU-stack,\"\",@progbits\n";

    std::string cpp = "// generated: the table of the embedded interface files\n#include \"shell/embedded_assets.hpp\"\n\n" +
                      decls + "\nnamespace qv::shell {\n";
    if (files.empty()) {
        cpp += "std::span<const EmbeddedAsset> embedded_assets() { return {}; }\n";
    } else {
        cpp += "namespace {\nconst EmbeddedAsset kAssets[] = {\n" + rows + "};\n}  // namespace\n";
        cpp += "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n";
    }
    cpp += "}  // namespace qv::shell\n";

    // Always rewritten: ninja cannot see the .incbin inputs, so a new timestamp makes it reassemble.
    std::ofstream(out / "ui_assets.S", std::ios::trunc) << asm_text;
    std::ofstream(out / "ui_assets_table.cpp", std::ios::trunc) << cpp;
    std::printf("qv_embed_assets: %zu files, %zu bytes, %zu compressed\n", files.size(), raw_total, packed_total);
    return 0;
}
