// The message bus with real bus threads: publish order per sink, topic matching (exact topics and patterns
// of one sink held and dropped separately, a pattern shared by sinks that come and go, a large fan-out while
// they do), unsubscribe waiting
// out a delivery in progress (and not waiting for itself), no delivery after unsubscribe, sinks coming and
// going while sends run, concurrent requests on private reply topics, drain while messages keep arriving,
// sinks that fail or reply from inside a delivery, and process exit while messages are in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using testsupport::readFile;
using testsupport::TemporaryFolder;

constexpr int kDrainMilliseconds = 10000;

class TextPayload : public ISerializable {
  public:
    explicit TextPayload(std::string text) : text(std::move(text)) {}
    std::string getTypeName() const override { return "TextPayload"; }
    const std::string text;
};

std::shared_ptr<LocalMessage> makeMessage(const std::string& topic, const std::string& text = "") {
    CommonMessageProperties properties;
    properties.messageType = "test";
    properties.targetTopic = topic;
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::make_shared<TextPayload>(text));
    return message;
}

std::string textOf(const std::shared_ptr<LocalMessage>& message) {
    return std::dynamic_pointer_cast<TextPayload>(message->getPayload())->text;
}

// Records the texts it receives; onReceive, when set, runs inside the delivery.
class RecordingSink : public IMessageSink {
  public:
    RecordingSink() { unsubscribeOnDestroy = true; }
    // Off the bus before the members receive() uses are destroyed.
    ~RecordingSink() override { MessageDispatcher::getInstance()->unsubscribe(this, ""); }

    void receive(std::shared_ptr<LocalMessage> message) override {
        if (onReceive) onReceive(message);
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(textOf(message));
    }

    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

    std::function<void(const std::shared_ptr<LocalMessage>&)> onReceive;

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

MessageDispatcher& bus() {
    return *MessageDispatcher::getInstance();
}

// The bus reports failing sinks to the agent's log; keep that out of the working folder.
class MessageDispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override { Logger::setLogDirectory(logs.path().string()); }
    void TearDown() override { Logger::setLogDirectory("."); }

    TemporaryFolder logs;
};

TEST_F(MessageDispatcherTest, EachSinkSeesItsMessagesInPublishOrder) {
    constexpr int kMessages = 2000;
    RecordingSink first, second, third;
    bus().subscribe(&first, "order/first");
    bus().subscribe(&second, "order/second");
    bus().subscribe(&third, "order/*");
    for (int index = 0; index < kMessages; ++index) {
        bus().send(makeMessage("order/first", std::to_string(index)));
        bus().send(makeMessage("order/second", std::to_string(index)));
    }
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));

    std::vector<std::string> expected;
    for (int index = 0; index < kMessages; ++index) expected.push_back(std::to_string(index));
    EXPECT_EQ(first.texts(), expected);
    EXPECT_EQ(second.texts(), expected);
    std::vector<std::string> interleaved;
    for (const std::string& text : expected) interleaved.insert(interleaved.end(), {text, text});
    EXPECT_EQ(third.texts(), interleaved);
}

TEST_F(MessageDispatcherTest, TopicMatching) {
    const struct {
        const char* subscription;
        const char* topic;
        bool delivered;
    } cases[] = {
        {"target://abc", "target://abc", true},
        {"target://abc", "target://abcd", false},  // exact topics are not prefixes
        {"target://abc", "target://ab", false},
        {"target://abc", "TARGET://abc", false},
        {"event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*",
         "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/downloadProgress", true},
        {"event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*",
         "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/", true},
        {"event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*",
         "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_6/x", false},
        {"event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*",
         "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7", false},
        {"a*b", "a*b", true},  // only a trailing star is a wildcard
        {"a*b", "axb", false},
        {"*", "anything at all", true},
    };
    for (const auto& row : cases) {
        RecordingSink sink;
        bus().subscribe(&sink, row.subscription);
        bus().send(makeMessage(row.topic, "m"));
        ASSERT_TRUE(bus().drain(kDrainMilliseconds));
        EXPECT_EQ(sink.texts().size(), row.delivered ? 1u : 0u) << row.subscription << " <- " << row.topic;
    }
}

TEST_F(MessageDispatcherTest, MessageMatchingSeveralSubscriptionsOfOneSinkArrivesOnce) {
    RecordingSink sink;
    bus().subscribe(&sink, "twice/topic");
    bus().subscribe(&sink, "twice/*");
    bus().subscribe(&sink, "twice/*");
    bus().send(makeMessage("twice/topic", "m"));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"m"});
}

// Sinks subscribed by one pattern share its text: each one leaving, or subscribing again, leaves the
// pattern working for the others, and the last to leave takes it with it until a new sink brings it back.
TEST_F(MessageDispatcherTest, SinksSharingAPatternComeAndGoWithoutTakingItFromTheOthers) {
    RecordingSink a, b, c, d;
    bus().subscribe(&a, "share/*");
    bus().subscribe(&b, "share/*");
    bus().subscribe(&a, "share/deep/*");
    bus().subscribe(&c, "share/*");
    auto sendAndCount = [](const std::string& text) {
        bus().send(makeMessage("share/deep/x", text));
        ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    };
    sendAndCount("1");
    bus().unsubscribe(&b, "share/*");
    sendAndCount("2");
    // a keeps its other pattern; c is the last with the shared one.
    bus().unsubscribe(&a, "share/*");
    sendAndCount("3");
    bus().unsubscribe(&c, "share/*");
    sendAndCount("4");
    bus().subscribe(&d, "share/*");
    bus().subscribe(&b, "share/*");
    sendAndCount("5");
    EXPECT_EQ(a.texts(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(b.texts(), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(c.texts(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(d.texts(), (std::vector<std::string>{"5"}));
}

// One event to many sinks from several publishers at once, the sinks subscribed every way one message can
// match: each sink gets each message exactly once, and each publisher's messages in the order it sent them.
TEST_F(MessageDispatcherTest, FanOutFromManyPublishersReachesEachSinkOnceInPublishOrder) {
    constexpr int kSinks = 1000;
    constexpr int kPublishers = 4;
    constexpr int kMessagesEach = 25;
    const std::vector<std::vector<std::string>> subscriptions = {
        {"fan/out"},
        {"fan/*"},
        {"fan/out", "fan/*"},
        {"fan/*", "f*", "fan/out"},
    };
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    for (int index = 0; index < kSinks; ++index) {
        sinks.push_back(std::make_unique<RecordingSink>());
        for (const std::string& topic : subscriptions[index % subscriptions.size()])
            bus().subscribe(sinks.back().get(), topic);
    }
    std::vector<std::jthread> publishers;
    for (int publisher = 0; publisher < kPublishers; ++publisher) {
        publishers.emplace_back([publisher] {
            for (int index = 0; index < kMessagesEach; ++index)
                bus().send(makeMessage("fan/out", std::to_string(publisher) + ":" + std::to_string(index)));
        });
    }
    publishers.clear();
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));

    for (int index = 0; index < kSinks; ++index) {
        std::vector<std::vector<int>> seen(kPublishers);
        for (const std::string& text : sinks[index]->texts()) {
            const size_t colon = text.find(':');
            seen[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
        }
        std::vector<int> expected(kMessagesEach);
        std::iota(expected.begin(), expected.end(), 0);
        for (int publisher = 0; publisher < kPublishers; ++publisher)
            ASSERT_EQ(seen[publisher], expected) << "sink " << index << ", publisher " << publisher;
    }
}

// A large fan-out finds its first sinks, hands them over and then looks for the rest: sinks subscribing
// and leaving by the same pattern all the while (so that the list changes between the two looks) never
// make a steady sink get a message twice or miss one.
TEST_F(MessageDispatcherTest, ALargeFanOutWhileSinksOfItsPatternComeAndGoReachesEachSteadySinkOnce) {
    constexpr int kSteady = 200;
    constexpr int kMessages = 200;
    std::vector<std::unique_ptr<RecordingSink>> steady;
    for (int index = 0; index < kSteady; ++index) {
        steady.push_back(std::make_unique<RecordingSink>());
        bus().subscribe(steady.back().get(), "churn/*");
        if (index % 3 == 0) bus().subscribe(steady.back().get(), "ch*");
    }
    std::atomic<bool> sending{true};
    std::jthread churn([&] {
        std::vector<std::unique_ptr<RecordingSink>> passing(8);
        for (int round = 0; sending.load() && round < 100000; ++round) {
            auto& sink = passing[static_cast<size_t>(round) % passing.size()];
            if (sink) {
                bus().unsubscribe(sink.get(), "churn/*");
                sink.reset();
            } else {
                sink = std::make_unique<RecordingSink>();
                bus().subscribe(sink.get(), "churn/*");
            }
        }
    });
    for (int index = 0; index < kMessages; ++index) bus().send(makeMessage("churn/x", std::to_string(index)));
    sending = false;
    churn.join();
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    std::vector<std::string> expected;
    for (int index = 0; index < kMessages; ++index) expected.push_back(std::to_string(index));
    for (int index = 0; index < kSteady; ++index)
        ASSERT_EQ(steady[index]->texts(), expected) << "sink " << index;
}

// During a fan-out, sinks unsubscribe other sinks from inside their deliveries: once that unsubscribe
// returns, the other sink is given nothing more, while the rest of the fan-out goes on.
TEST_F(MessageDispatcherTest, UnsubscribeFromInsideADeliveryDuringAFanOut) {
    constexpr int kPairs = 500;
    constexpr int kMessages = 20;
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    std::vector<std::atomic<int>> delivered(2 * kPairs);
    std::vector<int> deliveredWhenDropped(kPairs, -1);
    for (int index = 0; index < 2 * kPairs; ++index) {
        sinks.push_back(std::make_unique<RecordingSink>());
        bus().subscribe(sinks.back().get(), index % 2 == 0 ? "drop/topic" : "drop/*");
    }
    for (int pair = 0; pair < kPairs; ++pair) {
        RecordingSink* partner = sinks[2 * pair + 1].get();
        std::atomic<int>* partnerDelivered = &delivered[2 * pair + 1];
        int* whenDropped = &deliveredWhenDropped[pair];
        // Only this sink's own deliveries touch whenDropped, and they never run at the same time.
        sinks[2 * pair]->onReceive = [=](const std::shared_ptr<LocalMessage>& message) {
            if (*whenDropped < 0 && textOf(message) == std::to_string(pair % kMessages)) {
                bus().unsubscribe(partner, "");
                *whenDropped = partnerDelivered->load();
            }
        };
        sinks[2 * pair + 1]->onReceive = [partnerDelivered](const std::shared_ptr<LocalMessage>&) {
            ++*partnerDelivered;
        };
    }
    std::jthread second([] {
        for (int index = 0; index < kMessages; ++index) bus().send(makeMessage("drop/other", "x"));
    });
    for (int index = 0; index < kMessages; ++index)
        bus().send(makeMessage("drop/topic", std::to_string(index)));
    second.join();
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));

    for (int pair = 0; pair < kPairs; ++pair) {
        EXPECT_EQ(sinks[2 * pair]->texts().size(), static_cast<size_t>(kMessages)) << "pair " << pair;
        ASSERT_GE(deliveredWhenDropped[pair], 0) << "pair " << pair;
        EXPECT_EQ(delivered[2 * pair + 1].load(), deliveredWhenDropped[pair]) << "pair " << pair;
    }
}

TEST_F(MessageDispatcherTest, UnsubscribeOneTopicKeepsTheOthersAndTheEmptyTopicDropsAll) {
    RecordingSink sink;
    bus().subscribe(&sink, "keep/a");
    bus().subscribe(&sink, "keep/b");
    bus().unsubscribe(&sink, "keep/a");
    bus().send(makeMessage("keep/a", "a1"));
    bus().send(makeMessage("keep/b", "b1"));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"b1"});

    bus().subscribe(&sink, "keep/a");
    bus().unsubscribe(&sink, "");
    bus().send(makeMessage("keep/a", "a2"));
    bus().send(makeMessage("keep/b", "b2"));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"b1"});
}

TEST_F(MessageDispatcherTest, ExactTopicAndPatternOfOneSinkAreDroppedSeparately) {
    const struct {
        const char* dropped;
        bool exactArrives;
        bool otherArrives;
    } cases[] = {
        {"mix/*", true, false},  // the exact topic still holds
        {"mix/a", true, true},   // the pattern still covers the exact topic
        {"", false, false},
    };
    for (const auto& row : cases) {
        RecordingSink sink;
        bus().subscribe(&sink, "mix/a");
        bus().subscribe(&sink, "mix/*");
        bus().unsubscribe(&sink, row.dropped);
        bus().send(makeMessage("mix/a", "a"));
        bus().send(makeMessage("mix/b", "b"));
        ASSERT_TRUE(bus().drain(kDrainMilliseconds));
        std::vector<std::string> expected;
        if (row.exactArrives) expected.push_back("a");
        if (row.otherArrives) expected.push_back("b");
        EXPECT_EQ(sink.texts(), expected) << "dropped " << row.dropped;
    }
}

TEST_F(MessageDispatcherTest, QueuedMessagesOfADroppedTopicAreSkippedAndTheOthersStay) {
    RecordingSink sink;
    std::promise<void> queued;
    std::shared_future<void> allQueued = queued.get_future().share();
    sink.onReceive = [&](const std::shared_ptr<LocalMessage>& message) {
        if (textOf(message) != "first") return;
        allQueued.wait();
        bus().unsubscribe(&sink, "skip/*");
    };
    bus().subscribe(&sink, "skip/kept");
    bus().subscribe(&sink, "skip/*");
    bus().send(makeMessage("skip/kept", "first"));
    bus().send(makeMessage("skip/other", "dropped"));
    bus().send(makeMessage("skip/kept", "kept"));
    queued.set_value();
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"first", "kept"}));
}

// Sinks come and go on a topic while another thread keeps sending to it: each sees an ordered run of the
// messages and nothing once its unsubscribe has returned.
TEST_F(MessageDispatcherTest, SinksSubscribingWhileSendsToTheirTopicRun) {
    constexpr int kSinks = 40;
    constexpr int kMessagesPerSink = 50;
    // Stopped and joined however the test ends: a failed assertion below must fail this test only, not
    // end the whole program with a thread still running.
    std::jthread sender([](std::stop_token stop) {
        for (int index = 0; index < 5000000 && !stop.stop_requested(); ++index) {
            bus().send(makeMessage("race/topic", std::to_string(index)));
        }
    });
    for (int round = 0; round < kSinks; ++round) {
        RecordingSink sink;
        std::atomic<bool> unsubscribed{false};
        std::atomic<int> late{0};
        std::promise<void> enough;
        std::atomic<int> seen{0};
        sink.onReceive = [&](const std::shared_ptr<LocalMessage>&) {
            if (unsubscribed) ++late;
            if (++seen == kMessagesPerSink) enough.set_value();
        };
        bus().subscribe(&sink, round % 2 == 0 ? "race/topic" : "race/*");
        const bool filled =
            enough.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        bus().unsubscribe(&sink, "");
        unsubscribed = true;
        ASSERT_TRUE(filled) << "round " << round;
        EXPECT_EQ(late.load(), 0);
        const std::vector<std::string> texts = sink.texts();
        for (size_t index = 1; index < texts.size(); ++index) {
            ASSERT_LT(std::stoi(texts[index - 1]), std::stoi(texts[index])) << "round " << round;
        }
    }
    sender.request_stop();
    sender.join();
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
}

// Callers on many threads each wait on a private reply topic, as the plug-in's requests do.
TEST_F(MessageDispatcherTest, ConcurrentRequestsEachGetTheirOwnReply) {
    constexpr int kCallers = 16;
    constexpr int kCallsEach = 200;
    RecordingSink service;
    service.onReceive = [](const std::shared_ptr<LocalMessage>& request) {
        bus().send(makeMessage(request->getReplyTopic(), "reply to " + textOf(request)));
    };
    bus().subscribe(&service, "target:/Echo/call");

    class ReplySink : public IMessageSink {
      public:
        ~ReplySink() override { bus().unsubscribe(this, ""); }
        void receive(std::shared_ptr<LocalMessage> message) override {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(textOf(message));
            arrived.notify_one();
        }
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::string> texts;
    };

    std::atomic<int> wrong{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            for (int call = 0; call < kCallsEach; ++call) {
                const std::string text = std::to_string(caller) + "/" + std::to_string(call);
                const std::string replyTopic = "target://reply-" + text;
                ReplySink reply;
                bus().subscribe(&reply, replyTopic);
                CommonMessageProperties properties;
                properties.targetTopic = "target:/Echo/call";
                properties.replyTopic = replyTopic;
                auto request = std::make_shared<LocalMessage>(properties);
                request->setPayload(std::make_shared<TextPayload>(text));
                bus().send(request);
                std::unique_lock<std::mutex> lock(reply.mutex);
                if (!reply.arrived.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return !reply.texts.empty(); })) {
                    ++missing;
                    return;
                }
                if (reply.texts != std::vector<std::string>{"reply to " + text}) ++wrong;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Drain covers every message sent before it, also when deliveries keep arriving and sinks keep sending
// from inside their deliveries.
TEST_F(MessageDispatcherTest, DrainWhileMessagesKeepArriving) {
    constexpr int kBeforeDrain = 3000;
    RecordingSink relay, target;
    relay.onReceive = [](const std::shared_ptr<LocalMessage>& message) {
        bus().send(makeMessage("keep/target", "relayed " + textOf(message)));
    };
    bus().subscribe(&relay, "keep/relay");
    bus().subscribe(&target, "keep/*");

    std::atomic<bool> sending{true};
    std::thread background([&] {
        for (int index = 0; index < 100000 && sending; ++index) {
            bus().send(makeMessage("keep/relay", "background"));
        }
    });
    for (int index = 0; index < kBeforeDrain; ++index) {
        bus().send(makeMessage("keep/direct", std::to_string(index)));
    }
    const bool drained = bus().drain(kDrainMilliseconds);
    const std::vector<std::string> texts = target.texts();
    sending = false;
    background.join();
    ASSERT_TRUE(drained);

    std::vector<std::string> direct;
    for (const std::string& text : texts) {
        if (text != "background" && text.rfind("relayed", 0) != 0) direct.push_back(text);
    }
    ASSERT_EQ(direct.size(), static_cast<size_t>(kBeforeDrain));
    for (int index = 0; index < kBeforeDrain; ++index) EXPECT_EQ(direct[index], std::to_string(index));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
}

TEST_F(MessageDispatcherTest, UnsubscribeWaitsOutADeliveryInProgress) {
    RecordingSink sink;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> receiveFinished{false};
    sink.onReceive = [&](const std::shared_ptr<LocalMessage>&) {
        entered.set_value();
        released.wait();
        receiveFinished = true;
    };
    bus().subscribe(&sink, "slow");
    bus().send(makeMessage("slow", "m"));
    entered.get_future().wait();

    std::atomic<bool> unsubscribed{false};
    std::thread unsubscriber([&] {
        bus().unsubscribe(&sink, "slow");
        EXPECT_TRUE(receiveFinished.load());
        unsubscribed = true;
    });
    // While the delivery is held, unsubscribe must still be waiting for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(unsubscribed.load());
    release.set_value();
    unsubscriber.join();
    EXPECT_TRUE(unsubscribed.load());
}

TEST_F(MessageDispatcherTest, UnsubscribeFromInsideItsOwnDeliveryReturns) {
    RecordingSink sink;
    std::atomic<int> unsubscribedInside{0};
    sink.onReceive = [&](const std::shared_ptr<LocalMessage>&) {
        bus().unsubscribe(&sink, "");
        ++unsubscribedInside;
    };
    bus().subscribe(&sink, "self");
    for (int index = 0; index < 5; ++index) bus().send(makeMessage("self", std::to_string(index)));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(unsubscribedInside.load(), 1);
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"0"});
}

TEST_F(MessageDispatcherTest, NoDeliveryStartsAfterUnsubscribeReturns) {
    constexpr int kMessages = 5000;
    RecordingSink sink;
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> lateDeliveries{0};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    sink.onReceive = [&](const std::shared_ptr<LocalMessage>& message) {
        if (unsubscribed) ++lateDeliveries;
        if (textOf(message) == "0") {
            entered.set_value();
            released.wait();
        }
    };
    bus().subscribe(&sink, "late");
    for (int index = 0; index < kMessages; ++index) bus().send(makeMessage("late", std::to_string(index)));
    entered.get_future().wait();

    // The first delivery is held while unsubscribe starts, so most of the queue is still waiting.
    std::thread unsubscriber([&] {
        bus().unsubscribe(&sink, "late");
        unsubscribed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    unsubscriber.join();
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(lateDeliveries.load(), 0);
    EXPECT_LT(sink.texts().size(), static_cast<size_t>(kMessages));
}

TEST_F(MessageDispatcherTest, SinkThatThrowsDoesNotStopLaterDeliveries) {
    RecordingSink sink;
    sink.onReceive = [](const std::shared_ptr<LocalMessage>& message) {
        if (textOf(message) == "bad") throw std::runtime_error("sink failure");
    };
    bus().subscribe(&sink, "throwing");
    bus().send(makeMessage("throwing", "bad"));
    bus().send(makeMessage("throwing", "good"));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"good"});
    EXPECT_THAT(readFile(logs.file("agent.log")),
                ::testing::HasSubstr("MessageDispatcher: a sink failed: sink failure"));
}

TEST_F(MessageDispatcherTest, ASinkCanReplyOnTheBusFromInsideADelivery) {
    RecordingSink service, client;
    service.onReceive = [](const std::shared_ptr<LocalMessage>& request) {
        bus().send(makeMessage(request->getReplyTopic(), "reply to " + textOf(request)));
    };
    bus().subscribe(&service, "target:/Service/operation");
    bus().subscribe(&client, "target://reply-1");

    CommonMessageProperties properties;
    properties.targetTopic = "target:/Service/operation";
    properties.replyTopic = "target://reply-1";
    auto request = std::make_shared<LocalMessage>(properties);
    request->setPayload(std::make_shared<TextPayload>("ping"));
    bus().send(request);
    // The reply is sent during the request's delivery, after the first drain took its mark; the second
    // drain waits for it.
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    ASSERT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(client.texts(), std::vector<std::string>{"reply to ping"});
}

// A sink relying on the base class alone to leave the bus.
class BaseUnsubscribingSink : public IMessageSink {
  public:
    BaseUnsubscribingSink() { unsubscribeOnDestroy = true; }
    void receive(std::shared_ptr<LocalMessage>) override { ++received; }
    static inline std::atomic<int> received{0};
};

TEST_F(MessageDispatcherTest, DestroyedSinkWithUnsubscribeOnDestroyIsNeverCalled) {
    auto sink = std::make_unique<BaseUnsubscribingSink>();
    bus().subscribe(sink.get(), "destroyed");
    sink.reset();
    // A new sink at the same address must not inherit the old subscription.
    auto next = std::make_unique<BaseUnsubscribingSink>();
    bus().send(makeMessage("destroyed", "m"));
    EXPECT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(BaseUnsubscribingSink::received.load(), 0);
}

TEST_F(MessageDispatcherTest, DrainWaitsOnlyForMessagesSentBeforeIt) {
    RecordingSink earlier, later;
    std::promise<void> laterSent;
    std::shared_future<void> laterWasSent = laterSent.get_future().share();
    std::promise<void> releaseLater;
    std::shared_future<void> laterReleased = releaseLater.get_future().share();
    earlier.onReceive = [&](const std::shared_ptr<LocalMessage>&) { laterWasSent.wait(); };
    later.onReceive = [&](const std::shared_ptr<LocalMessage>&) { laterReleased.wait(); };
    bus().subscribe(&earlier, "drain/earlier");
    bus().subscribe(&later, "drain/later");

    bus().send(makeMessage("drain/earlier", "first"));
    std::future<bool> drained =
        std::async(std::launch::async, [] { return bus().drain(kDrainMilliseconds); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets drain take its mark first
    bus().send(makeMessage("drain/later", "second"));             // held until the end of the test
    laterSent.set_value();

    EXPECT_TRUE(drained.get());
    EXPECT_EQ(earlier.texts(), std::vector<std::string>{"first"});
    EXPECT_TRUE(later.texts().empty());
    releaseLater.set_value();
    EXPECT_TRUE(bus().drain(kDrainMilliseconds));
    EXPECT_EQ(later.texts(), std::vector<std::string>{"second"});
}

TEST_F(MessageDispatcherTest, ProcessExitWithMessagesInFlightIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // One sink made before the bus and one after, so that exit tears them down on both sides of it.
            static RecordingSink before;
            bus();
            static RecordingSink after;
            for (RecordingSink* sink : {&before, &after}) {
                sink->onReceive = [](const std::shared_ptr<LocalMessage>&) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                };
                bus().subscribe(sink, "exit/*");
            }
            for (int index = 0; index < 20000; ++index) bus().send(makeMessage("exit/now", "m"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
