// The frames that a server sends its WebSocket client, taken apart as they come: in two pieces cut at every header
// byte (whole among them), and a byte at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zulk/ws_frame.h"

namespace kyv::zulk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    return {s.begin(), s.end()};
}

struct Case {
    const char* name;
    Bytes wire;
    Bytes payload;  // of the data frames, in order
    bool closed = false;
    bool failed = false;
    Bytes status;       // of the close
    bool ping = false;  // a ping waits for its answer
    Bytes ping_payload;
};

std::vector<Case> cases() {
    const Bytes x126(126, 'x');
    const Bytes y65536(65'536, 'y');
    return {
        {"binary and text frames", Bytes{0x82, 3} + text("abc") + Bytes{0x81, 2} + text("de"), text("abcde")},
        {"16-bit length", Bytes{0x82, 126, 0x00, 0x7e} + x126, x126},
        {"64-bit length", Bytes{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0} + y65536 + Bytes{0x82, 1, 'z'}, y65536 + text("z")},
        {"empty frames and a pong", Bytes{0x82, 0, 0x8a, 0, 0x82, 1, 'a'}, text("a")},
        {"fragments with a ping between",
         Bytes{0x02, 1, 'a', 0x89, 2, 'p', 'q', 0x00, 1, 'b', 0x80, 1, 'c'},
         text("abc"),
         false,
         false,
         {},
         true,
         text("pq")},
        {"the latest ping is answered", Bytes{0x89, 1, 'x', 0x89, 1, 'y'}, {}, false, false, {}, true, text("y")},
        {"a close with its status ends the reading", Bytes{0x82, 1, 'a', 0x88, 4, 0x03, 0xe8, 'o', 'k', 0x82, 1, 'z'},
         text("a"), true, false, Bytes{0x03, 0xe8}},
        {"a close without a status", Bytes{0x88, 0}, {}, true},
        {"a masked frame", Bytes{0x82, 0x81, 1, 2, 3, 4, 'a'}, {}, false, true},
        {"a reserved bit", Bytes{0xc2, 1, 'a'}, {}, false, true},
        {"an unknown opcode", Bytes{0x83, 0}, {}, false, true},
        {"a continuation without a message", Bytes{0x80, 1, 'a'}, {}, false, true},
        {"a message inside a fragmented one", Bytes{0x01, 1, 'a', 0x82, 1, 'b'}, text("a"), false, true},
        {"a fragmented ping", Bytes{0x09, 0}, {}, false, true},
        {"a ping of 126 bytes", Bytes{0x89, 126, 0, 126} + x126, {}, false, true},
        {"a close of one byte", Bytes{0x88, 1, 0x03}, {}, false, true},
        {"a length with its top bit set", Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, {}, false, true},
    };
}

TEST(WsFrameReader, TakesServerFramesApartInAnyPieces) {
    for (const Case& c : cases()) {
        // In two pieces, cut after `cut` bytes, and then a byte at a time (no cut). Every header lies within the
        // first or the last 40 bytes of a case: a long payload between them is cut only in its middle.
        std::vector<std::optional<std::size_t>> cuts;
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
            if (cut < 40 || cut + 40 > c.wire.size() || cut == c.wire.size() / 2) cuts.emplace_back(cut);
        }
        cuts.emplace_back();
        for (const std::optional<std::size_t>& cut : cuts) {
            SCOPED_TRACE(std::string(c.name) + (cut ? ", cut after " + std::to_string(*cut) : ", a byte at a time"));
            FrameReader reader;
            Bytes payload;
            const FrameReader::Sink sink = [&](std::span<const std::uint8_t> piece) {
                payload.insert(payload.end(), piece.begin(), piece.end());
            };
            if (cut) {
                reader.read(std::span(c.wire).first(*cut), sink);
                reader.read(std::span(c.wire).subspan(*cut), sink);
            } else {
                for (const std::uint8_t& byte : c.wire) reader.read({&byte, 1}, sink);
            }
            EXPECT_EQ(payload, c.payload);
            EXPECT_EQ(reader.closed(), c.closed);
            EXPECT_EQ(reader.failed(), c.failed);
            EXPECT_EQ(reader.ended(), c.closed || c.failed);
            const std::span<const std::uint8_t> status = reader.close_status();
            EXPECT_EQ(Bytes(status.begin(), status.end()), c.status);
            Bytes ping;
            EXPECT_EQ(reader.take_ping(ping), c.ping);
            EXPECT_EQ(ping, c.ping_payload);
            EXPECT_FALSE(reader.take_ping(ping));  // answered once
        }
    }
}

}  // namespace
}  // namespace kyv::zulk
