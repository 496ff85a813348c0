// Frame vectors: draft frames, RFC 6455 server frames and the client frame reader, every stream also
// replayed split at each byte offset so that a frame arriving in pieces reads the same.
#include "websocket/FrameCodec.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ClientFrames.h"

namespace {

using Event = Rfc6455FrameReader::Event;

// One reader event with the data that came with it, so that a whole stream can be compared with
// ==. The code takes part in the comparison: rows for complete messages, pings and pongs expect 0,
// while close and error rows expect a status code.
struct Seen {
    Event event;
    // For a close this holds the reason without the two code bytes; for the errors expected here
    // it is empty.
    std::string message;
    uint16_t code;
    bool operator==(const Seen&) const = default;
};

// GoogleTest picks this up to print both vectors when a comparison fails; the event appears as its
// number.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << static_cast<int>(s.event) << ", [" << s.message << "], " << s.code << "}";
}

// Feeds the stream in two pieces cut at `cut` and collects every event.
std::vector<Seen> readAll(const std::string& stream, size_t cut,
                          uint64_t limit = Rfc6455FrameReader::kMaxPayload) {
    // One reader takes both pieces, so a frame begun before the cut has to be resumed from the
    // state it keeps between calls.
    Rfc6455FrameReader reader(limit);
    std::vector<Seen> seen;
    // A cut at 0 or at the full size leaves one piece empty, and the inner loop skips it without
    // calling feed.
    for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
        size_t at = 0;
        while (at < piece.size()) {
            // A call may consume less than it was offered, because the reader stops at the end of
            // a frame; the rest is offered again from the new position.
            const size_t used = reader.feed(piece.data() + at, piece.size() - at);
            // The event belongs to the latest call, so it is collected before the next one. None
            // means that nothing is complete yet, as with half a frame or a fragment that is not
            // the last.
            if (reader.event() != Event::None)
                seen.push_back({reader.event(), reader.message(), reader.closeCode()});
            // Bytes behind a failed frame are not fed, so an error is the last entry of the
            // result.
            if (reader.event() == Event::Error) return seen;
            at += used;
        }
    }
    return seen;
}

TEST(DraftFrame, WrapsTextInZeroAndFF) {
    // The length is given because a string built from the bare literal would end at its leading
    // zero byte. The literal is split because the hex escape would otherwise take "a" and "b" as
    // further digits.
    EXPECT_EQ(encodeDraftFrame("ab"), std::string("\x00"
                                                  "ab"
                                                  "\xFF",
                                                  4));
    EXPECT_EQ(encodeDraftFrame(""), std::string("\x00\xFF", 2));
}

TEST(Rfc6455Frame, UsesTheShortestLengthForm) {
    struct {
        size_t length;
        std::string head;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, std::string("\x81\x7D", 2)},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, std::string("\x81\x7E\xFF\xFF", 4)},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    // A length up to 125 sits in the second byte itself. 126 there announces two length bytes, so
    // a payload of 126 gives 7E 00 7E, and 127 announces eight, so 65536 gives 7F and then 00 00
    // 00 00 00 01 00 00, high byte first.
    for (const auto& c : cases) {
        const std::string frame = encodeRfc6455Frame(OpText, std::string(c.length, 'x'));
        EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.length;
        // The exact total shows that server frames carry no four-byte mask key between head and
        // payload.
        EXPECT_EQ(frame.size(), c.head.size() + c.length);
    }
    // 1009 is 0x03F1, sent high byte first as a two-byte payload behind the close opcode.
    EXPECT_EQ(encodeRfc6455Close(1009), std::string("\x88\x02\x03\xF1", 4));
}

TEST(Rfc6455FrameReader, ReadsStreamsSplitAtEveryOffset) {
    using testframes::clientFrame;
    // Client frames must be masked, so the unmasked row is written by hand: 0x81 0x01 has no mask
    // bit in its second byte. In the reserved-bit row 0xC1 is 0x81 with bit 0x40 added. A control
    // frame may stand between fragments, and its event then comes before that of the joined
    // message.
    struct {
        const char* name;
        std::string stream;
        std::vector<Seen> expected;
    } cases[] = {
        {"masked text", clientFrame(true, OpText, "Hello"), {{Event::Text, "Hello", 0}}},
        {"empty text", clientFrame(true, OpText, ""), {{Event::Text, "", 0}}},
        {"fragments joined, ping between",
         clientFrame(false, OpText, "Hel") + clientFrame(true, OpPing, "p") +
             clientFrame(false, OpContinuation, "l") + clientFrame(true, OpContinuation, "o"),
         {{Event::Ping, "p", 0}, {Event::Text, "Hello", 0}}},
        {"16-bit length",
         clientFrame(true, OpBinary, std::string(300, 'z')),
         {{Event::Binary, std::string(300, 'z'), 0}}},
        {"pong", clientFrame(true, OpPong, "x"), {{Event::Pong, "x", 0}}},
        {"close with code and reason",
         clientFrame(true, OpClose,
                     std::string("\x03\xE8"
                                 "bye",
                                 5)),
         {{Event::Close, "bye", 1000}}},
        {"close without code", clientFrame(true, OpClose, ""), {{Event::Close, "", 1005}}},
        {"unmasked frame",
         std::string("\x81\x01"
                     "a",
                     3),
         {{Event::Error, "", CloseProtocolError}}},
        {"reserved bit",
         std::string("\xC1\x80\x00\x00\x00\x00", 6),
         {{Event::Error, "", CloseProtocolError}}},
        {"unknown opcode", clientFrame(true, 0x3, "a"), {{Event::Error, "", CloseProtocolError}}},
        {"fragmented ping", clientFrame(false, OpPing, "a"), {{Event::Error, "", CloseProtocolError}}},
        {"continuation without start",
         clientFrame(true, OpContinuation, "a"),
         {{Event::Error, "", CloseProtocolError}}},
        {"new message inside a fragmented one",
         clientFrame(false, OpText, "a") + clientFrame(true, OpText, "b"),
         {{Event::Error, "", CloseProtocolError}}},
        {"close with one byte", clientFrame(true, OpClose, "x"), {{Event::Error, "", CloseProtocolError}}},
        {"nothing read after an error",
         std::string("\x81\x01"
                     "a",
                     3) +
             clientFrame(true, OpText, "b"),
         {{Event::Error, "", CloseProtocolError}}},
    };
    for (const auto& c : cases) {
        // Both ends are included. The masked "Hello" is 11 bytes long (2 head, 4 mask, 5 text), so
        // it is replayed with 12 cuts, some of them inside the mask key.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            EXPECT_EQ(readAll(c.stream, cut), c.expected) << c.name << ", cut at " << cut;
        }
    }
}

TEST(Rfc6455FrameReader, RefusesOversizedFramesAndMessagesWith1009) {
    // The length alone decides: the payload need not arrive.
    const std::string huge = clientFrameHead(true, OpText, Rfc6455FrameReader::kMaxPayload + 1);
    // The stream is a head announcing one byte more than the default limit, and the error is
    // expected without any payload byte.
    EXPECT_EQ(readAll(huge, huge.size()), (std::vector<Seen>{{Event::Error, "", CloseMessageTooBig}}));

    const std::string atLimit = testframes::clientFrame(true, OpText, std::string(16, 'a'));
    // The limit is inclusive: 16 bytes pass with a limit of 16. The cut at 3 falls inside the mask
    // key.
    EXPECT_EQ(readAll(atLimit, 3, 16), (std::vector<Seen>{{Event::Text, std::string(16, 'a'), 0}}));

    const std::string twoFragments = testframes::clientFrame(false, OpText, std::string(10, 'a')) +
                                     testframes::clientFrame(true, OpContinuation, std::string(10, 'b'));
    // Each fragment fits, but 10 + 10 = 20 exceeds 16, so the limit has to count the joined
    // message and not just the single frame.
    EXPECT_EQ(readAll(twoFragments, 0, 16), (std::vector<Seen>{{Event::Error, "", CloseMessageTooBig}}));
}

// Feeds all of bytes to the reader; the last event seen.
Event feedAll(Rfc6455FrameReader& reader, const std::string& bytes) {
    Event last = Event::None;
    for (size_t at = 0; at < bytes.size();) {
        const size_t used = reader.feed(bytes.data() + at, bytes.size() - at);
        if (reader.event() != Event::None) last = reader.event();
        if (used == 0) break;
        at += used;
    }
    return last;
}

// Before, every reader took room for the length its header announced and kept it to itself: 300 peers
// that each announced a megabyte held 300 MiB. Now the bytes of unfinished frames, as they arrive, are
// counted in a room shared by every reader, and a whole message gives its share back.
TEST(Rfc6455FrameReader, UnfinishedFramesShareOneRoomAndTheFrameThatWouldPassItFailsWith1009) {
    FrameRoom room(100);
    Rfc6455FrameReader first(Rfc6455FrameReader::kMaxPayload, &room);
    Rfc6455FrameReader second(Rfc6455FrameReader::kMaxPayload, &room);
    const std::string frame80 = testframes::clientFrame(true, OpText, std::string(80, 'a'));
    // A header alone holds nothing; its bytes hold what came of them.
    EXPECT_EQ(feedAll(first, clientFrameHead(true, OpText, 80)), Event::None);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(feedAll(first, frame80.substr(6, 50)), Event::None);
    EXPECT_EQ(room.held(), 50u);
    // The second reader's frame would take the room past its bound: it fails, and gives all it held back.
    EXPECT_EQ(feedAll(second, frame80.substr(0, 6 + 60)), Event::Error);
    EXPECT_EQ(second.closeCode(), CloseMessageTooBig);
    EXPECT_EQ(room.held(), 50u);
    // The first one's message is whole: its room is free again.
    EXPECT_EQ(feedAll(first, frame80.substr(6 + 50)), Event::Text);
    EXPECT_EQ(first.message(), std::string(80, 'a'));
    EXPECT_EQ(room.held(), 0u);

    // The fragments of a message still coming keep their room, between frames and across a ping.
    Rfc6455FrameReader third(Rfc6455FrameReader::kMaxPayload, &room);
    EXPECT_EQ(feedAll(third, testframes::clientFrame(false, OpText, std::string(30, 'b')) +
                                 testframes::clientFrame(true, OpPing, "p")),
              Event::Ping);
    EXPECT_EQ(room.held(), 30u);
    {
        // A reader that goes gives its room back.
        Rfc6455FrameReader gone(Rfc6455FrameReader::kMaxPayload, &room);
        feedAll(gone, frame80.substr(0, 6 + 40));
        EXPECT_EQ(room.held(), 70u);
    }
    EXPECT_EQ(room.held(), 30u);
    EXPECT_EQ(feedAll(third, testframes::clientFrame(true, OpContinuation, std::string(30, 'c'))),
              Event::Text);
    EXPECT_EQ(room.held(), 0u);
}

TEST(Rfc6455FrameReader, StopsAtTheEndOfEachFrame) {
    const std::string stream =
        testframes::clientFrame(false, OpText, "a") + testframes::clientFrame(true, OpContinuation, "b");
    Rfc6455FrameReader reader;
    // The whole stream is offered, yet just the first frame may be consumed; the return value
    // tells the caller where the next one starts.
    const size_t first = reader.feed(stream);
    EXPECT_EQ(first, testframes::clientFrame(false, OpText, "a").size());
    EXPECT_TRUE(reader.frameEnded());
    // A frame that has ended is not yet a message: without the final fragment there is no event to
    // report.
    EXPECT_EQ(reader.event(), Event::None);
    reader.feed(stream.substr(first));
    EXPECT_EQ(reader.event(), Event::Text);
    EXPECT_EQ(reader.message(), "ab");
}

TEST(Utf8, WellFormedTextOnly) {
    // The overlong rows spell "/" (0x2F) in more bytes than it needs. The surrogate row is U+D800,
    // and F4 90 80 80 would be U+110000, one past the highest code point F4 8F BF BF.
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    } rows[] = {
        {"empty", "", true},
        {"ASCII", "plain text", true},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "a\x80", false},
        {"lead byte without its continuation", "\xC3(", false},
        {"cut short at the end", "\xE2\x82", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"UTF-16 surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"not a lead byte", "\xFF", false},
    };
    for (const Row& row : rows) EXPECT_EQ(isValidUtf8(row.text), row.valid) << row.name;
}

TEST(Rfc6455FrameReader, TextThatIsNotUtf8FailsWith1007AndBinaryIsNotChecked) {
    // 0xC3 calls for a continuation byte in the range 0x80 to 0xBF, and "(" is 0x28.
    const std::string bad = testframes::clientFrame(true, OpText, "ok \xC3(");
    EXPECT_EQ(readAll(bad, 0), (std::vector<Seen>{{Event::Error, "", CloseInvalidPayload}}));
    // A character split between two fragments is whole once they are joined.
    const std::string split = testframes::clientFrame(false, OpText, "\xE2\x82") +
                              testframes::clientFrame(true, OpContinuation, "\xAC");
    // The first fragment alone would fail as text cut short, so the check has to wait for the
    // final fragment.
    EXPECT_EQ(readAll(split, 0), (std::vector<Seen>{{Event::Text, "\xE2\x82\xAC", 0}}));
    const std::string binary = testframes::clientFrame(true, OpBinary, "\xC3(");
    EXPECT_EQ(readAll(binary, 0), (std::vector<Seen>{{Event::Binary, "\xC3(", 0}}));
}

}  // namespace
