// The web socket protocol machine's reading, without sockets: every input stream of a table is fed
// whole, cut in two at every offset and byte by byte, and each way must give the same actions, the same
// bytes taken and the same output. RFC 6455 frames, faults and their close codes, the size limits, the
// closing handshake from either side, the pong a newer ping replaces, and the draft texts.
#include "websocket/WebSocketProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ClientFrames.h"
#include "tests/websocket/ProtocolActions.h"

namespace {

using namespace protocoltest;
using namespace std::string_literals;
using testframes::clientFrame;

// Each table row becomes a wanted Outcome, and the same stream is then fed to copies of one opened
// protocol in different pieces, so that any difference between the runs comes from where the bytes
// were cut. Control runs from runRows through expectEveryCut to feed, which plays the part of the
// socket driver and gathers the actions, the bytes taken and the unsent output. Because feed takes
// the protocol by value, the base keeps its state between runs and may already be part way through
// a conversation, such as a closing handshake. Tests that mix sends, partial writes or pauses with
// the reading drive a protocol directly, since their order of calls is what they check.
struct Outcome {
    Actions actions;
    size_t consumed = 0;
    std::string output;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    // gtest prints a failed comparison through this operator. The output goes through printable
    // because it holds frame bytes, not plain text.
    out << "{consumed " << o.consumed << ", output [" << printable(o.output) << "], actions:";
    for (const std::string& a : o.actions) out << " [" << a << "]";
    return out << "}";
}

// The actions of every piece in order, the timer last as it stands after the stream: each call re-arms
// the timer at its end, so where a timer action falls depends on where the pieces were cut.
Outcome feed(P protocol, const std::vector<std::string_view>& pieces) {
    Outcome outcome;
    std::string timer;
    for (std::string_view piece : pieces) {
        // As a driver does: what a call left (after a ping) is fed again, until the protocol takes none.
        while (!piece.empty()) {
            // The time is the same for every call, so a deadline in an expected action, such as
            // "timer 5020", does not depend on how many pieces the stream came in.
            const P::Step step = protocol.receive(piece, tFeed);
            outcome.consumed += step.consumed;
            for (const P::Action& action : step.actions) {
                // Timer actions overwrite one string and the rest are appended. A new element is
                // made only on the untimed branch, so a timer action leaves no empty entry in the
                // list.
                const bool timed = action.type == Type::Timer || action.type == Type::CancelTimer;
                (timed ? timer : outcome.actions.emplace_back()) = render(action);
            }
            // A call that takes nothing would take nothing again, so going on would loop forever.
            // The bytes left over are not counted, which is how a row can check that reading
            // stopped early.
            if (step.consumed == 0) break;
            piece.remove_prefix(step.consumed);
        }
    }
    // An empty string means no timer action was seen, and then none is added. Rows therefore list
    // their timer action last, even where the protocol gave it earlier: the ping between fragments
    // expects "write 3", "deliver hello", "timer 5020".
    if (!timer.empty()) outcome.actions.push_back(timer);
    // Nothing is reported as written during a feed, so this is everything the stream made the
    // protocol queue and still keep, after whatever the base had queued before.
    outcome.output = std::string(protocol.output());
    return outcome;
}

// Every cut of a small stream; for a large one the cuts near its ends and a spread between them.
std::vector<size_t> cutsOf(size_t size) {
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut <= size; ++cut) {
        // A client frame's header is at most 14 bytes (2, then 8 of length and 4 of mask), so the
        // first 16 cuts, 0 to 15, pass through every part of it. A 64 KiB text makes a stream of
        // 65550 bytes, whose other cuts are the multiples of 8193 and the last 16 offsets. The
        // division is reached only above 4096 bytes, so the divisor cannot be zero.
        if (size <= 4096 || cut < 16 || size - cut < 16 || cut % (size / 8) == 0) cuts.push_back(cut);
    }
    return cuts;
}

// Feeds `stream` to copies of `base` whole, cut at every offset and byte by byte; each must give `want`.
void expectEveryCut(const P& base, const std::string& stream, const Outcome& want, const std::string& name) {
    // The pieces are views into the caller's stream, which outlives every feed below.
    const std::string_view all(stream);
    EXPECT_EQ(feed(base, {all}), want) << name << ", whole";
    // The cuts include 0 and the full size. One piece is then empty and feed skips it, so these
    // two repeat the whole feed.
    for (size_t cut : cutsOf(stream.size())) {
        EXPECT_EQ(feed(base, {all.substr(0, cut), all.substr(cut)}), want) << name << ", cut at " << cut;
    }
    // One byte per call makes the reader stop and resume at every point of a header, a length, a
    // mask and a payload.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    EXPECT_EQ(feed(base, bytes), want) << name << ", byte by byte";
}

// One line of a table: the input and everything it must lead to. The actions stand in the order
// given, but with the timer action moved to the end as feed does.
struct Row {
    const char* name;
    std::string stream;
    Actions actions;
    // The bytes still waiting to be sent after the stream, not a log of what was queued: a pong
    // that was replaced does not show here.
    std::string output;
    // Set only where the protocol must leave bytes untaken, as after the peer's close. A drained
    // stream counts as taken even though its messages are not delivered.
    size_t consumed = std::string::npos;  // npos: the whole stream
};

void runRows(Kind kind, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const Outcome want{row.actions, row.consumed == std::string::npos ? row.stream.size() : row.consumed,
                           row.output};
        // A newly opened protocol for each row keeps a fault or a close in one row from reaching
        // the next.
        expectEveryCut(opened(kind), row.stream, want, row.name);
    }
}

// The lengths sit on the borders of the length forms: 126 is the smallest that needs 16 bits and
// 65536 the smallest that needs 64. The split character shows that UTF-8 is checked on the joined
// message, since 0xC3 alone is not valid but 0xC3 0xA9 is.
TEST(WebSocketProtocolRfc6455, ReadsMessagesTheSameHoweverTheBytesArrive) {
    // 0x8A is FIN with the pong opcode 0xA and 0x01 is the payload length, so with the echoed "p"
    // the frame has the 3 bytes of "write 3".
    const std::string pongP = "\x8A\x01p";
    runRows(Kind::Rfc6455,
            {
                {"one text", clientFrame(true, OpText, "hello"), {"deliver hello"}, ""},
                {"two texts",
                 clientFrame(true, OpText, "a") + clientFrame(true, OpText, "bc"),
                 {"deliver a", "deliver bc"},
                 ""},
                {"an empty text", clientFrame(true, OpText, ""), {"deliver "}, ""},
                {"fragments joined",
                 clientFrame(false, OpText, "he") + clientFrame(false, OpContinuation, "l") +
                     clientFrame(true, OpContinuation, "lo"),
                 {"deliver hello"},
                 ""},
                {"a character split across fragments",
                 clientFrame(false, OpText, "\xC3") + clientFrame(true, OpContinuation, "\xA9"),
                 {"deliver \\xC3\\xA9"},
                 ""},
                {"a ping between fragments",
                 clientFrame(false, OpText, "he") + clientFrame(true, OpPing, "p") +
                     clientFrame(true, OpContinuation, "llo"),
                 {"write 3", "deliver hello", "timer 5020"},
                 pongP},
                {"binary and pong are not for the listener",
                 clientFrame(true, OpBinary, "\x01\x02") + clientFrame(true, OpPong, "x"),
                 {},
                 ""},
                {"a 126-byte text (16-bit length)",
                 clientFrame(true, OpText, std::string(126, 'x')),
                 {"deliver <126 bytes>"},
                 ""},
                {"a 64 KiB text (64-bit length)",
                 clientFrame(true, OpText, std::string(65536, 'y')),
                 {"deliver <65536 bytes>"},
                 ""},
            });
}

// Each stream ends in a good text frame that must be taken but not delivered. A row without its
// own consumed count expects the whole stream to be taken, so it fails if reading stops at the
// fault.
TEST(WebSocketProtocolRfc6455, FaultsCloseWithTheirCodeAndDrainWhatFollows) {
    const std::string after = clientFrame(true, OpText, "not read");
    // The second byte is the bare length 2 with the mask bit 0x80 clear, which a client frame may
    // not have.
    std::string unmasked = "\x81\x02hi"s;
    std::string reserved = clientFrame(true, OpText, "a");
    // Turns the first byte from 0x81 into 0xC1, which sets one of the three reserved bits and
    // leaves FIN and the opcode as they were.
    reserved[0] = static_cast<char>(reserved[0] | 0x40);
    // 0xFF is the mask bit with length 127, so eight length bytes follow: 0x80 and seven zeros.
    // The reader fails on the eighth of them, and the four mask bytes are already part of what is
    // drained.
    std::string topBit = "\x81\xFF\x80"s + std::string(7, '\0') + "\x37\xFA\x21\x3D";
    // The 4 bytes written are a two-byte header and the two-byte status code. The drain timer
    // stands last because the connection now waits for the peer's close.
    const Actions e1002 = {"close 1002", "write 4", kDrainTimer};
    runRows(Kind::Rfc6455,
            {
                {"unmasked", unmasked + after, e1002, serverClose(1002)},
                {"reserved bit", reserved + after, e1002, serverClose(1002)},
                {"unknown opcode", clientFrame(true, 0x3, "a") + after, e1002, serverClose(1002)},
                {"fragmented ping", clientFrame(false, OpPing, "a") + after, e1002, serverClose(1002)},
                {"control frame over 125 bytes", clientFrame(true, OpPing, std::string(126, 'a')) + after,
                 e1002, serverClose(1002)},
                {"continuation without a start", clientFrame(true, OpContinuation, "a") + after, e1002,
                 serverClose(1002)},
                {"a text inside a fragmented message",
                 clientFrame(false, OpText, "a") + clientFrame(true, OpText, "b") + after, e1002,
                 serverClose(1002)},
                {"64-bit length with its top bit set", topBit + after, e1002, serverClose(1002)},
                {"close with a one-byte payload", clientFrame(true, OpClose, "\x03") + after, e1002,
                 serverClose(1002)},
                {"close with 1005 (no code said as one)",
                 clientFrame(true, OpClose, closePayload(1005)) + after, e1002, serverClose(1002)},
                {"close with a reason that is not UTF-8",
                 clientFrame(true, OpClose, closePayload(1000, "\xFF")) + after,
                 {"close 1007", "write 4", kDrainTimer},
                 serverClose(1007)},
                {"text that is not UTF-8",
                 clientFrame(true, OpText, "ok \xC3(") + after,
                 {"close 1007", "write 4", kDrainTimer},
                 serverClose(1007)},
                {"fragments that join to no UTF-8",
                 clientFrame(false, OpText, "\xC3") + clientFrame(true, OpContinuation, "(") + after,
                 {"close 1007", "write 4", kDrainTimer},
                 serverClose(1007)},
                // The length alone decides: the payload need not arrive.
                {"a frame over 1 MiB",
                 testframes::clientFrameHead(true, OpText, Rfc6455FrameReader::kMaxPayload + 1) + after,
                 {"close 1009", "write 4", kDrainTimer},
                 serverClose(1009)},
                {"messages before the fault are delivered",
                 clientFrame(true, OpText, "ok") + unmasked + after,
                 {"deliver ok", "close 1002", "write 4", kDrainTimer},
                 serverClose(1002)},
            });
}

TEST(WebSocketProtocolRfc6455, ACloseCodeThatMayNotBeSentIsAFaultClosedWith1002) {
    const std::string after = clientFrame(true, OpText, "not read");
    std::vector<Row> rows;
    // The values lie just outside the ranges that may be sent: 999 below 1000, 1004 and 1006 at
    // the ends of the gap after 1003, 1015 after 1014, 2999 and 5000 around the range from 3000 to
    // 4999. Both ends of the 16-bit range are there too.
    for (uint16_t code : {0, 999, 1004, 1006, 1015, 1016, 2999, 5000, 65535}) {
        rows.push_back({"a code that may not be sent",
                        clientFrame(true, OpClose, closePayload(code)) + after,
                        {"close 1002", "write 4", kDrainTimer},
                        serverClose(1002)});
    }
    runRows(Kind::Rfc6455, rows);
}

TEST(WebSocketProtocolRfc6455, SizeLimitsOfFramesAndMessages) {
    // The limit itself must pass and one byte more must fail. In the second row the first fragment
    // uses up all 1048576 bytes, so a continuation of length 1 is refused with 1009.
    const size_t max = Rfc6455FrameReader::kMaxPayload;
    runRows(Kind::Rfc6455,
            {
                {"a 1 MiB text",
                 clientFrame(true, OpText, std::string(max, 'a')),
                 {"deliver <1048576 bytes>"},
                 ""},
                {"fragments past 1 MiB together",
                 clientFrame(false, OpText, std::string(max, 'a')) + clientFrame(true, OpContinuation, "b"),
                 {"close 1009", "write 4", kDrainTimer},
                 serverClose(1009)},
            });
}

// Unlike a fault, the peer's close leaves nothing to wait for: the answer is queued, "end" follows
// without a drain timer, and the frame after the close stays untaken.
TEST(WebSocketProtocolRfc6455, ThePeersCloseIsAnsweredAndEndsAtOnce) {
    const std::string trailing = clientFrame(true, OpText, "after the close");
    std::vector<Row> rows;
    auto answered = [&](const char* name, const std::string& payload, uint16_t answer) {
        // The close frame is kept apart from the trailing text because its size alone is the
        // number of bytes that may be taken.
        const std::string frame = clientFrame(true, OpClose, payload);
        rows.push_back({name,
                        frame + trailing,
                        {"close " + std::to_string(answer), "write 4", "end"},
                        serverClose(answer),
                        frame.size()});
    };
    answered("1000 echoed without its reason", closePayload(1000, "bye"), 1000);
    // Mostly the ends of the permitted ranges, so a limit that is off by one shows up as a 1002
    // answer.
    for (uint16_t code : {1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
        answered("a code that may be sent is echoed", closePayload(code), code);
    }
    const std::string bare = clientFrame(true, OpClose, "");
    // The answer is 0x88, FIN with the close opcode, and a zero length. The s suffix matters:
    // without it the string would end before its zero byte.
    rows.push_back({"no code: answered without one",
                    bare + trailing,
                    {"close none", "write 2", "end"},
                    "\x88\x00"s,
                    bare.size()});
    runRows(Kind::Rfc6455, rows);
}

TEST(WebSocketProtocolRfc6455, AfterOurCloseOnlyThePeersCloseCounts) {
    P closing = opened(Kind::Rfc6455);
    // Our close frame is queued before any input, so the protocol copied below starts in the
    // middle of the handshake.
    EXPECT_EQ(rendered(closing.requestClose(CloseGoingAway, "", tFeed)),
              (Actions{"close 1001", "write 4", kDrainTimer}));
    // Texts are not delivered and pings not answered while the handshake closes.
    const std::string close = clientFrame(true, OpClose, closePayload(1001));
    const std::string stream = clientFrame(true, OpText, "late") + clientFrame(true, OpPing, "p") + close;
    // The output is still our one close frame, so the peer's close got no second answer and the
    // ping no pong. The text after the close is not part of the expected count, and the end of the
    // handshake cancels the drain timer.
    expectEveryCut(closing, stream + clientFrame(true, OpText, "x"),
                   {{"end", "cancel timer"}, stream.size(), serverClose(1001)}, "drained up to the close");
}

TEST(WebSocketProtocolRfc6455, ANewerPingReplacesAPongNotYetSent) {
    // Both pings report a write, of 3 and then 4 bytes, but only the second pong is left in the
    // output. The literal is split because a "b" straight after \x02 would be read as another hex
    // digit.
    runRows(Kind::Rfc6455, {
                               {"two pings, one pong",
                                clientFrame(true, OpPing, "a") + clientFrame(true, OpPing, "bb"),
                                {"write 3", "write 4", "timer 5020"},
                                "\x8A\x02"
                                "bb"},
                           });

    // The pong keeps its place before messages queued after it.
    P protocol = opened(Kind::Rfc6455);
    // The ping, text, ping order puts a message behind the first pong. The second pong must take
    // the first one's place, not go to the end of the queue.
    protocol.receive(clientFrame(true, OpPing, "a"), tFeed);
    protocol.sendText("m", tFeed);
    protocol.receive(clientFrame(true, OpPing, "ccc"), tFeed);
    EXPECT_EQ(protocol.output(),
              "\x8A\x03"
              "ccc\x81\x01m");
    // Once part of a pong has left, the next ping gets a pong of its own after what is queued.
    protocol.written(1, tFeed);
    protocol.receive(clientFrame(true, OpPing, "d"), tFeed);
    // The 0x8A of the "ccc" pong has left, so the peer has begun to read that frame and its
    // remaining bytes must follow unchanged. Replacing it now would break the framing.
    EXPECT_EQ(protocol.output(),
              "\x03"
              "ccc\x81\x01m\x8A\x01"
              "d");
}

TEST(WebSocketProtocolDraft, ReadsTextsBetweenZeroAndFF) {
    // Both drafts must read texts alike, so they share one table. Unlike RFC 6455, where an empty
    // text is delivered, an empty draft frame gives no action.
    for (Kind kind : {Kind::Draft76, Kind::Draft75}) {
        runRows(kind, {
                          {"one text",
                           "\x00"
                           "ab\xFF"s,
                           {"deliver ab"},
                           ""},
                          {"two texts",
                           "\x00"
                           "a\xFF\x00"
                           "b\xFF"s,
                           {"deliver a", "deliver b"},
                           ""},
                          {"a text without its 0x00", "ab\xFF", {"deliver ab"}, ""},
                          {"either delimiter ends a text",
                           "\x00"
                           "a\x00"
                           "b\x00"s,
                           {"deliver a", "deliver b"},
                           ""},
                          {"an empty frame", "\x00\xFF"s, {}, ""},
                          {"bytes as they come, no UTF-8 check", "\x00\xC3(\xFF"s, {"deliver \\xC3("}, ""},
                          // Draft 76's closing 0xFF 0x00 is two delimiters: the connection stays open.
                          {"0xFF 0x00 is no close",
                           "\xFF\x00\x00"
                           "c\xFF"s,
                           {"deliver c"},
                           ""},
                      });
    }
}

TEST(WebSocketProtocolDraft, APauseEndsTheTextSoFar) {
    P protocol = opened(Kind::Draft76);
    // No delimiter has come yet, so the text is held back and nothing is delivered.
    EXPECT_EQ(rendered(protocol.receive("\x00"
                                        "a"s,
                                        tFeed)),
              Actions{});
    EXPECT_EQ(rendered(protocol.receivePaused(tFeed)), Actions{"deliver a"});
    // The "b" is a message of its own and not "ab": the pause took what had been collected.
    EXPECT_EQ(rendered(protocol.receive("b\xFF"s, tFeed)), Actions{"deliver b"});
    // The 0xFF has already ended the text, so this pause finds nothing to deliver and must not
    // produce an empty message.
    EXPECT_EQ(rendered(protocol.receivePaused(tFeed)), Actions{});
    // RFC 6455 frames state their length, so a pause in the bytes ends nothing there.
    EXPECT_EQ(rendered(opened(Kind::Rfc6455).receivePaused(tFeed)), Actions{});
}

TEST(WebSocketProtocolDraft, ATextPast1MiBEndsTheConnectionWithoutAFrame) {
    const std::string atLimit = "\x00"s + std::string(P::kMaxDraftText, 'a');
    // The second row takes 1048577 bytes, the 0x00 and the full text, and leaves the "b" that goes
    // over the limit. The output is empty because no close frame is sent to a draft peer here.
    runRows(Kind::Draft76, {
                               {"1 MiB", atLimit + "\xFF", {"deliver <1048576 bytes>"}, ""},
                               {"one byte more", atLimit + "b\xFF", {"end"}, "", atLimit.size()},
                           });
}

}  // namespace
