// The web socket protocol machine's steps besides reading: the opening pause and the first bytes,
// framing for each protocol, the stalled write, the idle time-out and the closing drain, a close the
// server asks for, a peer gone, the bound on bytes waiting to go out, and the close codes that may be sent.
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

TEST(WebSocketProtocol, OpensAfterItsPauseWithTheFirstBytesBeforeQueuedMessages) {
    const std::string first = clientFrame(true, OpPing, "p") + clientFrame(true, OpText, "hi");
    P protocol(Kind::Rfc6455, 0);
    EXPECT_EQ(rendered(protocol.start(t0, first)), Actions{"timer 10"});
    EXPECT_EQ(protocol.receive("x", t0 + milliseconds(1)).consumed, 0u);
    EXPECT_EQ(rendered(protocol.sendText("queued", t0 + milliseconds(2))), Actions{});
    EXPECT_EQ(protocol.output(), "");
    EXPECT_EQ(rendered(protocol.timerFired(t0 + milliseconds(9))), Actions{});
    EXPECT_EQ(rendered(protocol.timerFired(t0 + milliseconds(10))),
              (Actions{"open", "write 3", "deliver hi", "write 8", "timer 5010"}));
    EXPECT_EQ(protocol.output(), "\x8A\x01p\x81\x06queued");

    // Under the drafts the bytes after the head were key 3.
    P draft(Kind::Draft76, 0);
    draft.start(t0,
                "\x00"
                "12345678\xFF"s);
    EXPECT_EQ(rendered(draft.timerFired(t0 + milliseconds(10))), (Actions{"open", "cancel timer"}));
}

TEST(WebSocketProtocol, FramesOutgoingMessagesForItsProtocol) {
    P rfc = opened(Kind::Rfc6455);
    EXPECT_EQ(rendered(rfc.sendText("", tFeed)), Actions{});
    EXPECT_EQ(rendered(rfc.sendText("ev", tFeed)), (Actions{"write 4", "timer 5020"}));
    EXPECT_EQ(rendered(rfc.sendPing("k", tFeed)), Actions{"write 3"});
    EXPECT_EQ(rfc.output(),
              "\x81\x02"
              "ev\x89\x01k");
    rfc.written(7, tFeed);
    EXPECT_EQ(rendered(rfc.sendPing(std::string(200, 'z'), tFeed)), (Actions{"write 127", "timer 5020"}));

    P draft = opened(Kind::Draft75);
    EXPECT_EQ(rendered(draft.sendText("ev", tFeed)), (Actions{"write 4", "timer 5020"}));
    EXPECT_EQ(rendered(draft.sendPing("k", tFeed)), Actions{});
    EXPECT_EQ(draft.output(),
              "\x00"
              "ev\xFF"s);
}

TEST(WebSocketProtocol, AWriteThatStallsFiveSecondsEndsTheConnection) {
    P protocol = opened(Kind::Rfc6455);
    protocol.sendText("abc", tFeed);
    // Progress moves the limit; the last byte out clears it.
    EXPECT_EQ(rendered(protocol.written(2, t0 + milliseconds(1000))), Actions{"timer 6000"});
    EXPECT_EQ(rendered(protocol.timerFired(t0 + milliseconds(5999))), Actions{});
    EXPECT_EQ(rendered(protocol.timerFired(t0 + milliseconds(6000))), (Actions{"end", "cancel timer"}));
    EXPECT_TRUE(protocol.hasEnded());

    // More queued behind a stalled frame is no progress.
    P queuedMore = opened(Kind::Rfc6455);
    queuedMore.sendText("a", tFeed);
    EXPECT_EQ(rendered(queuedMore.sendText("b", t0 + milliseconds(3000))), Actions{"write 3"});
    EXPECT_EQ(rendered(queuedMore.timerFired(t0 + milliseconds(5020))), (Actions{"end", "cancel timer"}));

    P drained = opened(Kind::Rfc6455);
    drained.sendText("abc", tFeed);
    EXPECT_EQ(rendered(drained.written(5, tFeed)), Actions{"cancel timer"});
    EXPECT_EQ(drained.output(), "");
}

TEST(WebSocketProtocol, AnIdleConnectionIsClosedAfterItsTimeout) {
    P rfc = opened(Kind::Rfc6455, 30);
    EXPECT_EQ(rendered(rfc.receive(clientFrame(true, OpText, "x"), t0 + milliseconds(1000))),
              (Actions{"deliver x", "timer 31000"}));
    EXPECT_EQ(rendered(rfc.timerFired(t0 + milliseconds(30999))), Actions{});
    EXPECT_EQ(rendered(rfc.timerFired(t0 + milliseconds(31000))),
              (Actions{"close 1001", "write 4", "timer 31050"}));
    // Bytes during the drain hold it open until the quiet spell, at most 500 ms in all.
    EXPECT_EQ(rendered(rfc.receive(clientFrame(true, OpPong, ""), t0 + milliseconds(31040))),
              Actions{"timer 31090"});
    rfc.receive(clientFrame(true, OpPong, ""), t0 + milliseconds(31480));
    EXPECT_EQ(rendered(rfc.timerFired(t0 + milliseconds(31500))), (Actions{"end", "cancel timer"}));

    P draft = opened(Kind::Draft76, 30);
    EXPECT_EQ(rendered(draft.timerFired(t0 + milliseconds(30010))), (Actions{"end", "cancel timer"}));
    EXPECT_EQ(draft.output(), "");

    P never = opened(Kind::Rfc6455, 0);
    EXPECT_EQ(rendered(never.timerFired(t0 + std::chrono::hours(24))), Actions{});
    EXPECT_FALSE(never.hasEnded());
}

TEST(WebSocketProtocol, ACloseAskedForOpensFirstAndDraftsJustEnd) {
    P opening(Kind::Rfc6455, 0);
    opening.start(t0, std::string());
    EXPECT_EQ(rendered(opening.requestClose(CloseGoingAway, "", t0 + milliseconds(3))),
              (Actions{"open", "close 1001", "write 4", "timer 53"}));
    EXPECT_EQ(rendered(opening.requestClose(CloseNormal, "", t0 + milliseconds(4))), Actions{});

    P draft = opened(Kind::Draft76);
    EXPECT_EQ(rendered(draft.requestClose(CloseGoingAway, "", tFeed)), (Actions{"end"}));

    // A reason is cut to what a control frame holds, never inside a character.
    std::string reason;
    for (int i = 0; i < 70; ++i) reason += "\xC3\xA9";
    P cut = opened(Kind::Rfc6455);
    const P::Step step = cut.requestClose(CloseNormal, reason, tFeed);
    ASSERT_FALSE(step.actions.empty());
    EXPECT_EQ(step.actions[0].text, reason.substr(0, 122));
    EXPECT_EQ(cut.output(), "\x88\x7C"s + closePayload(1000, reason.substr(0, 122)));
}

TEST(WebSocketProtocol, APeerGoneEndsItAndNothingFollows) {
    P protocol = opened(Kind::Rfc6455);
    protocol.sendText("queued", tFeed);
    EXPECT_EQ(rendered(protocol.transportEnded(tFeed)), (Actions{"end", "cancel timer"}));
    for (const P::Step& step : {protocol.receive(clientFrame(true, OpText, "x"), tFeed),
                                protocol.sendText("y", tFeed), protocol.requestClose(CloseNormal, "", tFeed),
                                protocol.timerFired(tFeed), protocol.transportEnded(tFeed)}) {
        EXPECT_EQ(rendered(step), Actions{});
        EXPECT_EQ(step.consumed, 0u);
    }
}

TEST(WebSocketProtocol, MoreThan1MiBWaitingEndsTheConnectionWith1008) {
    const std::string third(P::kMaxOutgoing / 3, 'm');
    const size_t frameSize = encodeRfc6455Frame(OpText, third).size();

    // Up to the bound exactly is still fine.
    P full = opened(Kind::Rfc6455);
    full.sendText(std::string(P::kMaxOutgoing - 4 - 10, 'f'), tFeed);
    full.sendText("ab", tFeed);
    EXPECT_EQ(full.output().size(), P::kMaxOutgoing);
    EXPECT_EQ(rendered(full.receive(clientFrame(true, OpPing, ""), tFeed)),
              (Actions{"close 1008", "write 4", kDrainTimer}));
    EXPECT_EQ(full.output(), serverClose(1008));

    // The frame on its way is finished before the close; what had not begun is dropped.
    P partly = opened(Kind::Rfc6455);
    partly.sendText(third, tFeed);
    partly.sendText(third, tFeed);
    partly.written(100, tFeed);
    partly.sendText(third, tFeed);
    EXPECT_EQ(rendered(partly.sendText(third, tFeed)), (Actions{"close 1008", "write 4", kDrainTimer}));
    EXPECT_EQ(partly.output().size(), frameSize - 100 + 4);
    EXPECT_EQ(partly.output().substr(frameSize - 100), serverClose(1008));

    // Messages held for the open count too.
    P opening(Kind::Rfc6455, 0);
    opening.start(t0, std::string());
    for (int i = 0; i < 2; ++i) opening.sendText(third, t0);
    EXPECT_EQ(rendered(opening.sendText(third, t0)), (Actions{"open", "close 1008", "write 4", "timer 50"}));

    P draft = opened(Kind::Draft76);
    for (int i = 0; i < 2; ++i) draft.sendText(third, tFeed);
    EXPECT_EQ(rendered(draft.sendText(third, tFeed)), (Actions{"end", "cancel timer"}));
}

TEST(WebSocketProtocol, OnlyAnOpenConnectionWithNothingWaitingTakesAFrameStraight) {
    const std::string frame = encodeRfc6455Frame(OpText, "event");
    P opening(Kind::Rfc6455, 0);
    opening.start(t0, std::string());
    P waiting = opened(Kind::Rfc6455);
    waiting.sendText("before", tFeed);
    P drained = opened(Kind::Rfc6455);
    drained.sendText("before", tFeed);
    drained.written(drained.output().size(), tFeed);
    P closing = opened(Kind::Rfc6455);
    closing.requestClose(CloseGoingAway, std::string(), tFeed);
    const struct {
        const char* name;
        P protocol;
        size_t frameSize;
        bool takes;
    } cases[] = {
        {"open, nothing waiting", opened(Kind::Rfc6455), frame.size(), true},
        {"draft, nothing waiting", opened(Kind::Draft76), frame.size(), true},
        {"output written away", drained, frame.size(), true},
        {"in the opening pause", opening, frame.size(), false},
        {"output waiting", waiting, frame.size(), false},
        {"closing", closing, frame.size(), false},
        {"frame past the bound", opened(Kind::Rfc6455), P::kMaxOutgoing + 1, false},
    };
    for (const auto& one : cases) EXPECT_EQ(one.protocol.takesDirect(one.frameSize), one.takes) << one.name;
}

TEST(WebSocketProtocol, AFrameSentStraightKeepsOnlyWhatTheTransportLeftAsAFrameOnItsWay) {
    const std::string frame = encodeRfc6455Frame(OpText, std::string(300, 'e'));
    // Whole: nothing kept, nothing to write, no stall timer. Partly or not at all: the rest waits, with
    // the stall timer from now, as if the frame had been queued and that much written.
    const struct {
        size_t taken;
        Actions actions;
    } cases[] = {
        {frame.size(), Actions{}},
        {frame.size() - 1, Actions{"write " + std::to_string(frame.size()), "timer 5020"}},
        {1, Actions{"write " + std::to_string(frame.size()), "timer 5020"}},
        {0, Actions{"write " + std::to_string(frame.size()), "timer 5020"}},
    };
    for (const auto& one : cases) {
        P protocol = opened(Kind::Rfc6455);
        ASSERT_TRUE(protocol.takesDirect(frame.size()));
        EXPECT_EQ(rendered(protocol.sentDirect(frame, one.taken, tFeed)), one.actions) << one.taken;
        EXPECT_EQ(protocol.output(), std::string_view(frame).substr(one.taken)) << one.taken;
        // What comes next waits behind it.
        protocol.sendText("next", tFeed);
        EXPECT_EQ(protocol.output(), frame.substr(one.taken) + encodeRfc6455Frame(OpText, "next"))
            << one.taken;
    }

    // Past the bound the rest of the frame on its way is finished before the close, never cut.
    const std::string third(P::kMaxOutgoing / 3, 'm');
    const std::string big = encodeRfc6455Frame(OpText, third);
    P partly = opened(Kind::Rfc6455);
    partly.sentDirect(big, 100, tFeed);
    partly.sendText(third, tFeed);
    partly.sendText(third, tFeed);
    EXPECT_EQ(rendered(partly.sendText(third, tFeed)), (Actions{"close 1008", "write 4", kDrainTimer}));
    EXPECT_EQ(partly.output(), big.substr(100) + serverClose(1008));
}

TEST(WebSocketProtocol, CloseCodesThatMayBeSent) {
    for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1014, 3000, 4000, 4999})
        EXPECT_TRUE(isSendableCloseCode(code)) << code;
    for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535})
        EXPECT_FALSE(isSendableCloseCode(code)) << code;
}

}  // namespace
