// The one outgoing form of a bus event: asked for by many bus threads at once, each interleaving other
// messages, every ask of one message gets the same form and every message its own; a message gone and a
// new one made in its place (one after the other, or after other threads pushed the old one out of the
// shared table while this thread still held it last) never get each other's form; a message without XML has
// none and leaves the others' forms as they were.
#include "service_proxy/SharedEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LocalMessage.h"
#include "service_proxy/XMLPayload.h"

namespace {

std::shared_ptr<LocalMessage> eventWith(const std::string& xml) {
    CommonMessageProperties properties;
    properties.targetTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/progress";
    properties.messageType = "EVENT";
    auto message = std::make_shared<LocalMessage>(properties);
    if (!xml.empty()) message->setPayload(std::make_shared<XMLPayload>(xml));
    return message;
}

std::string xmlOf(int n) {
    return "<Event><n>" + std::to_string(n) + "</n></Event>";
}

TEST(SharedEvent, ThreadsAskingForOneMessageBetweenTheirOwnGetOneFormForEach) {
    const auto common = eventWith(xmlOf(-1));
    constexpr int kThreads = 8;
    constexpr int kAsks = 300;
    std::vector<std::vector<OutgoingMessagePtr>> commonForms(kThreads);
    std::vector<std::vector<OutgoingMessagePtr>> ownForms(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto own = eventWith(xmlOf(t));
            for (int i = 0; i < kAsks; ++i) {
                commonForms[t].push_back(sharedEventOf(common));
                ownForms[t].push_back(sharedEventOf(own));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const OutgoingMessagePtr form = commonForms[0][0];
    ASSERT_TRUE(form);
    EXPECT_EQ(form->text(), xmlOf(-1));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(ownForms[t][0]);
        EXPECT_EQ(ownForms[t][0]->text(), xmlOf(t));
        for (int i = 0; i < kAsks; ++i) {
            EXPECT_EQ(commonForms[t][i], form) << "thread " << t << ", ask " << i;
            EXPECT_EQ(ownForms[t][i], ownForms[t][0]) << "thread " << t << ", ask " << i;
        }
    }
}

TEST(SharedEvent, ANewMessageNeverGetsTheFormOfOneGoneBeforeIt) {
    // One after the other from one thread: each may take the place (and the address) of the one before.
    for (int n = 0; n < 100; ++n) {
        auto message = eventWith(xmlOf(n));
        const OutgoingMessagePtr form = sharedEventOf(message);
        ASSERT_TRUE(form) << n;
        EXPECT_EQ(form->text(), xmlOf(n));
        EXPECT_EQ(sharedEventOf(message), form) << n;
    }
}

TEST(SharedEvent, AMessageMadeInThePlaceOfOneThisThreadAskedForLastGetsItsOwnForm) {
    for (int n = 0; n < 20; ++n) {
        auto old = eventWith(xmlOf(n));
        OutgoingMessagePtr oldForm = sharedEventOf(old);
        // Other threads' events push it out of the shared table while this thread still holds it last.
        std::thread([n] {
            for (int i = 0; i < 64; ++i) sharedEventOf(eventWith(xmlOf(1000 * (n + 1) + i)));
        }).join();
        oldForm.reset();
        old.reset();
        // Made on this thread right after, the new one may well take the old one's memory.
        const auto fresh = eventWith(xmlOf(-n - 1));
        const OutgoingMessagePtr form = sharedEventOf(fresh);
        ASSERT_TRUE(form) << n;
        EXPECT_EQ(form->text(), xmlOf(-n - 1)) << n;
    }
}

TEST(SharedEvent, AMessageWithoutXmlHasNoFormAndLeavesTheLastOneAsItWas) {
    const auto event = eventWith(xmlOf(7));
    const OutgoingMessagePtr form = sharedEventOf(event);
    ASSERT_TRUE(form);
    EXPECT_EQ(sharedEventOf(eventWith(std::string())), nullptr);
    EXPECT_EQ(sharedEventOf(nullptr), nullptr);
    EXPECT_EQ(sharedEventOf(event), form);
}

}  // namespace
