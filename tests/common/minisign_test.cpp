/*
 * Checks minisign key and signature parsing and verification in both directions against the
 * installed minisign program, then runs a table of failures. The run helper starts the program
 * with stdin closed and waits for its exit status. The check helper parses a key text and a
 * signature text and verifies the data. A parse failure is recorded as a test failure and mapped
 * to bad_signature, so it can never pass as ok. Our own signatures come from the MinisignTestKey
 * fixture, in both prehashed and legacy forms.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto/minisign.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/test_paths.hpp"
#include "text/base64.hpp"

namespace {

using qv::test::read_file;
using qv::test::write_file;

using qv::crypto::MinisignCheck;
using qv::crypto::minisign_check;
using qv::crypto::parse_minisign_public_key;
using qv::crypto::parse_minisign_signature;



// Runs a program to its end; its exit status.
int run(const std::string& program, std::vector<std::string> args) {
    qv::test::ChildProcess child(program, std::move(args));
    child.close_stdin();
    // A program still running after twenty seconds counts as a failure, and the helper returns -1
    // instead of a status.
    auto status = child.wait(std::chrono::seconds(20));
    EXPECT_TRUE(status.has_value()) << program << " did not end";
    return status.value_or(-1);
}

// Looks only in two fixed folders, not along PATH; an empty path means not found, which the
// interop test turns into a setup failure.
std::filesystem::path minisign_program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / "minisign";
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

MinisignCheck check(const std::string& pub, const std::string& sig, std::string_view data) {
    auto key = parse_minisign_public_key(pub);
    auto parsed = parse_minisign_signature(sig);
    EXPECT_TRUE(key.has_value()) << key.error();
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    // Returning bad_signature on a parse error keeps the caller's comparison meaningful, because
    // no such input can compare equal to ok.
    if (!key || !parsed) return MinisignCheck::bad_signature;
    return minisign_check(*key, *parsed, data);
}

TEST(Minisign, SignaturesOfTheMinisignProgramVerifyAndOursVerifyThere) {
    const auto program = minisign_program();
    ASSERT_FALSE(program.empty()) << "minisign is not installed; run scripts/setup";
    qv::test::TempDir dir;
    const auto pub = dir.path() / "k.pub", sec = dir.path() / "k.key", file = dir.path() / "data.bin";
    // The data file is 5014 bytes: a 14-byte text line followed by 5000 repeated bytes.
    write_file(file, std::string("release bytes\n") + std::string(5000, '\x07'));
    ASSERT_EQ(run(program, {"-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
    // Prehashed (the default) and legacy signatures of the program.
    for (bool legacy : {false, true}) {
        std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-t", "release 2.4.0"};
        // For the legacy run, -l is inserted right after -S; the program writes its signature
        // beside the data file as data.bin.minisig, which is read next.
        if (legacy) args.insert(args.begin() + 1, "-l");
        ASSERT_EQ(run(program, args), 0);
        const std::string sig = read_file(dir.path() / "data.bin.minisig");
        auto parsed = parse_minisign_signature(sig);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // prehashed must be true for the default run and false for the -l run, so the parser tells
        // the two kinds apart from the signature text itself.
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "release 2.4.0");
        EXPECT_EQ(check(read_file(pub), sig, read_file(file)), MinisignCheck::ok) << "legacy=" << legacy;
        // One appended byte must fail, which shows that the ok above is not returned regardless of
        // the data.
        EXPECT_EQ(check(read_file(pub), sig, read_file(file) + "x"), MinisignCheck::bad_signature);
    }

    // Ours, checked by the program.
    const auto key = qv::test::MinisignTestKey::generate();
    const auto our_pub = dir.path() / "ours.pub";
    write_file(our_pub, key.public_key_file());
    for (bool legacy : {false, true}) {
        const auto sig_path = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
        // sign with legacy false gives the prehashed form and with true the legacy form; the
        // program must accept both with exit status 0.
        write_file(sig_path, key.sign(read_file(file), legacy));
        EXPECT_EQ(run(program, {"-V", "-q", "-p", our_pub.string(), "-m", file.string(), "-x", sig_path.string()}), 0)
            << "legacy=" << legacy;
    }
    // The program refuses a tampered file signed by us, so the check above can fail.
    write_file(dir.path() / "tampered.bin", read_file(file) + "!");
    write_file(dir.path() / "t.minisig", key.sign(read_file(file)));
    EXPECT_NE(run(program, {"-V", "-q", "-p", our_pub.string(), "-m", (dir.path() / "tampered.bin").string(), "-x",
                            (dir.path() / "t.minisig").string()}),
              0);
}

TEST(Minisign, FailuresNameTheirCause) {
    const auto key = qv::test::MinisignTestKey::generate();
    const auto other = qv::test::MinisignTestKey::generate();
    const std::string data = "payload";
    const std::string good = key.sign(data);

    EXPECT_EQ(check(key.public_key_file(), good, data), MinisignCheck::ok);
    EXPECT_EQ(check(key.public_key_file(), key.sign(data, true), data), MinisignCheck::ok);
    // A signature checked with the key of another generated pair must yield key_id_mismatch and
    // not bad_signature, so a caller can tell a wrong key from changed data.
    EXPECT_EQ(check(other.public_key_file(), good, data), MinisignCheck::key_id_mismatch);
    EXPECT_EQ(check(key.public_key_file(), good, "payloaD"), MinisignCheck::bad_signature);
    // An edited trusted comment breaks only the global signature.
    std::string edited = good;
    // replace edits the first "timestamp:" occurrence in place over ten characters, so the text
    // keeps its length and only one letter differs.
    edited.replace(edited.find("timestamp:"), 10, "timestamq:");
    EXPECT_EQ(check(key.public_key_file(), edited, data), MinisignCheck::bad_global_signature);

    // The key line alone also reads as a key.
    const std::string pub = key.public_key_file();
    // Everything after the first newline, that is the untrusted comment line dropped, leaves only
    // the encoded key line.
    const std::string key_line = pub.substr(pub.find('\n') + 1);
    EXPECT_TRUE(parse_minisign_public_key(key_line).has_value());

    struct Bad {
        std::string text;
        bool is_key;
    };
    // Key cases: empty text, a comment only, a payload that is not base64, a payload too short,
    // and a 42-byte payload starting with Xx instead of Ed. Signature cases: text cut before the
    // trusted comment, a first line without the untrusted comment prefix, and the trusted comment
    // prefix overwritten with "distrust".
    const Bad bad[] = {
        {"", true},
        {"untrusted comment: x\n", true},
        {"untrusted comment: x\nnot base64!\n", true},
        {"untrusted comment: x\n" + qv::text::base64_encode("Ed12345678short") + "\n", true},
        {"untrusted comment: x\n" + qv::text::base64_encode("Xx" + std::string(40, 'a')) + "\n", true},
        {good.substr(0, good.rfind("trusted comment")), false},  // lines missing
        {"comment\n" + good.substr(good.find('\n') + 1), false},
        {std::string(good).replace(good.find("\ntrusted comment: ") + 1, 8, "distrust"), false},
    };
    // Each case goes to the parser of its own kind, so a key case never exercises the signature
    // parser.
    for (const auto& b : bad) {
        if (b.is_key) {
            EXPECT_FALSE(parse_minisign_public_key(b.text).has_value()) << b.text;
        } else {
            EXPECT_FALSE(parse_minisign_signature(b.text).has_value()) << b.text;
        }
    }
}

}  // namespace
