/*
 * Tests the server-sent events reader in three layers. FrameSplitter cuts a byte stream into
 * frames at blank lines, whatever the line ending and wherever the chunk boundaries fall.
 * parse_event_block reads one frame into the last event name and the trimmed data lines joined
 * with \n. data_lines returns only the raw data values of a frame. split_all drives one splitter
 * through a list of chunks and by default calls finish to collect a last frame that had no blank
 * line after it.
 */
#include "sse/frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qv::sse::FrameSplitter;
using qv::sse::parse_event_block;

std::vector<std::string> split_all(const std::vector<std::string>& chunks, bool finish = true) {
    FrameSplitter splitter;
    std::vector<std::string> frames;
    for (const auto& c : chunks) {
        for (auto& f : splitter.feed(c)) frames.push_back(std::move(f));
    }
    if (finish) {
        // finish yields a frame only for text left over after the last blank line.
        if (auto last = splitter.finish()) frames.push_back(*last);
    }
    return frames;
}

TEST(SseFrames, SplitterTable) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> frames;
    } cases[] = {
        {"lf", "event: a\ndata: 1\n\nevent: b\n\n", {"event: a\ndata: 1", "event: b"}},
        {"crlf", "event: a\r\ndata: 1\r\n\r\n", {"event: a\ndata: 1"}},
        {"cr", "event: a\rdata: 1\r\r", {"event: a\ndata: 1"}},
        {"mixed", "a\r\n\rb\n\r\n", {"a", "b"}},
        {"spaces line is no blank line", "data: 1\n   \ndata: 2\n\n", {"data: 1\n   \ndata: 2"}},
        {"leading blank lines", "\n\nevent: x\n\n", {"", "event: x"}},
        {"tail without blank line", "event: a\n\nevent: tail\ndata: t", {"event: a", "event: tail\ndata: t"}},
    };
    // Frames come back with inner line endings turned into \n. A mixed \r\n still counts as one
    // ending next to a lone \r, so "a\r\n\r" closes the frame "a". A line of spaces is content,
    // and leading blank lines yield an empty frame rather than being skipped.
    for (const Case& c : cases) EXPECT_EQ(split_all({c.input}), c.frames) << c.name;
}

TEST(SseFrames, EverySplitPositionOfChineseCrlfBlockGivesTheSameEvents) {
    const std::string stream =
        "event: sync\r\ndata: 数据同步完成，共 3 条\r\ndata:  第二行 \r\n\r\n"
        "event: logout\r\ndata: {\"name\":\"张三\"}\r\n\r\n";
    const std::vector<std::string> expected = {"event: sync\ndata: 数据同步完成，共 3 条\ndata:  第二行 ",
                                               "event: logout\ndata: {\"name\":\"张三\"}"};
    // Every two-chunk cut must give the same frames, including an empty first or last chunk, a cut
    // inside a multi-byte character and a cut between \r and \n. A \r ending one chunk and the \n
    // starting the next must count as one line ending.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        auto frames = split_all({stream.substr(0, cut), stream.substr(cut)});
        ASSERT_EQ(frames, expected) << "split at " << cut;
        auto first = parse_event_block(frames[0]);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->event, "sync");
        // Data values are trimmed, so the second data line loses its surrounding spaces before the
        // two lines are joined with \n.
        EXPECT_EQ(first->data, "数据同步完成，共 3 条\n第二行");
    }
    // Three-chunk cuts step by 7 and by 5 bytes, which samples many boundary pairs without trying
    // every pair.
    for (std::size_t a = 1; a < stream.size(); a += 7) {
        for (std::size_t b = a; b < stream.size(); b += 5) {
            ASSERT_EQ(split_all({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}), expected);
        }
    }
    std::vector<std::string> bytes;
    // Last, one chunk per byte, which is the hardest case for carrying a partial line ending
    // across feeds.
    for (char ch : stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(split_all(bytes), expected);
}

TEST(SseFrames, FinishReturnsNothingWhenTheStreamEndedCleanly) {
    FrameSplitter splitter;
    EXPECT_EQ(splitter.feed("event: a\n\n").size(), 1u);
    // A stream that ended with a blank line leaves nothing, so finish returns an empty optional.
    EXPECT_FALSE(splitter.finish());
}

TEST(SseFrames, OverlongFrameIsCutAndFlagged) {
    FrameSplitter splitter(16);
    // With a 16-byte limit, 40 bytes with no line break must be cut into frames and the overflow
    // flag set; each frame is allowed up to 17 bytes.
    auto frames = splitter.feed(std::string(40, 'x'));
    EXPECT_TRUE(splitter.overflowed());
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) EXPECT_LE(f.size(), 17u);
    // reset clears the overflow flag so the same splitter can read a new stream.
    splitter.reset();
    EXPECT_FALSE(splitter.overflowed());
}

TEST(SseFrames, EventBlockTable) {
    struct Case {
        const char* name;
        std::string frame;
        std::optional<std::pair<std::string, std::string>> result;
    } cases[] = {
        {"event and data", "event: sync\ndata: hello", {{"sync", "hello"}}},
        {"no data", "event: sync", {{"sync", ""}}},
        {"two data lines trimmed", "event: e\ndata: a\ndata:   b  ", {{"e", "a\nb"}}},
        {"last event wins", "event: a\nevent: b\ndata: x", {{"b", "x"}}},
        {"last event empty", "event: a\nevent:\ndata: x", std::nullopt},
        {"only data", "data: x\ndata: y", std::nullopt},
        {"capital prefix", "Event: a\ndata: x", std::nullopt},
        {"comments, id and retry ignored", ": hi\nid: 7\nretry: 10\nevent: e\ndata: d", {{"e", "d"}}},
        {"line indented", "   event: e  \n\tdata: d", {{"e", "d"}}},
        {"unicode white space trimmed", "event:\u3000e\u00a0\ndata: \u2003d\u3000", {{"e", "d"}}},
        {"no space after colon", "event:e\ndata:d", {{"e", "d"}}},
        {"empty", "", std::nullopt},
    };
    // The rules in the table: an event field is required, and an empty last event makes the frame
    // invalid; field names are case-sensitive; lines are trimmed at both ends, Unicode white space
    // included; comment, id and retry lines are skipped.
    for (const Case& c : cases) {
        auto got = parse_event_block(c.frame);
        ASSERT_EQ(got.has_value(), c.result.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->event, c.result->first) << c.name;
            EXPECT_EQ(got->data, c.result->second) << c.name;
        }
    }
}

TEST(SseFrames, InvalidUtf8IsReplacedNotFatal) {
    // Each bad byte and the cut two-byte tail at the end become one U+FFFD each, and the frame
    // still parses.
    auto ev = parse_event_block("event: e\ndata: a\xff" "b\xe4\xb8");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, "a\uFFFDb\uFFFD");
    auto surrogate = parse_event_block("event: e\ndata: \xed\xa0\x80");  // a surrogate is not UTF-8
    ASSERT_TRUE(surrogate);
    // The three bytes of the surrogate form give three replacements, one per byte.
    EXPECT_EQ(surrogate->data, "\uFFFD\uFFFD\uFFFD");
}

TEST(SseFrames, DataLinesFraming) {
    // Unlike parse_event_block, data_lines needs no event line and removes at most one space after
    // the colon.
    EXPECT_EQ(qv::sse::data_lines("data: {\"type\":\"progress\"}"), std::vector<std::string>{"{\"type\":\"progress\"}"});
    EXPECT_EQ(qv::sse::data_lines("event: done\ndata: ok"), std::vector<std::string>{"ok"});
    // "data:  b" keeps one leading space, \r\n endings are read, and the comment and id lines are
    // skipped.
    EXPECT_EQ(qv::sse::data_lines("data:a\r\ndata:  b\n: c\nid: 1"), (std::vector<std::string>{"a", " b"}));
    EXPECT_TRUE(qv::sse::data_lines("event: x").empty());
    // A backslash followed by n stays two characters; no escape is read.
    EXPECT_EQ(qv::sse::data_lines("data: 中文\\n第二行"), std::vector<std::string>{"中文\\n第二行"});
}

}  // namespace
