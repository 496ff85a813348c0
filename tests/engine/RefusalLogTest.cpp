// The bounded logs of refusals: the access list's record driven with chosen times (no clock, no socket),
// the accept thread of a real engine refusing a burst from a second loopback address, and the workers
// of a real engine rejecting a burst of suspicious paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/refusal_log.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

const char kSummaryEnd[] = " more connections were refused by the access list";

socket_address addressOf(const char* dotted) {
    socket_address sa{};
    sa.len = sizeof(sa.sin);
    sa.sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sa.sin.sin_addr);
    return sa;
}

bool isSummary(const std::string& line) {
    return line.find(kSummaryEnd) != std::string::npos;
}

// The count a summary line tells; -1 for any other line.
long long summaryCount(const std::string& line) {
    const std::string prefix = "accept_new_connection: ";
    if (!isSummary(line) || line.rfind(prefix, 0) != 0) return -1;
    return std::stoll(line.substr(prefix.size()));
}

class RefusalLog : public ::testing::Test {
  protected:
    RefusalLog() {
        setHandler(nullptr);
        clearLog();
        ctx.request_handler = requestHandler;
    }
    void refuse(int64_t nowMs, const char* client = "127.0.0.2") {
        const socket_address sa = addressOf(client);
        log_refusal(&ctx, &log, &sa, nowMs);
    }

    server_context ctx;
    refusal_log log;
};

TEST_F(RefusalLog, ASecondNamesTenClientsAndTellsTheRestOnceItIsOver) {
    for (int i = 0; i < 25; ++i) refuse(5000 + i, i == 0 ? "127.0.0.9" : "127.0.0.2");
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "accept_new_connection: 127.0.0.9 is not allowed to connect");
    EXPECT_EQ(lines[9], "accept_new_connection: 127.0.0.2 is not allowed to connect");
    // The count is due when the second that began at the first refusal ends, and not before.
    EXPECT_EQ(refusal_log_due_ms(&log), 6000);
    flush_refusal_log(&ctx, &log, 5999);
    EXPECT_EQ(logLines().size(), 10u);
    flush_refusal_log(&ctx, &log, 6000);
    lines = logLines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[10], "accept_new_connection: 15 more connections were refused by the access list");
    EXPECT_EQ(refusal_log_due_ms(&log), -1);
    flush_refusal_log(&ctx, &log, 9000);
    EXPECT_EQ(logLines().size(), 11u);
    // A refusal after a quiet while is named again.
    refuse(7500, "127.1.2.3");
    EXPECT_EQ(logLines().back(), "accept_new_connection: 127.1.2.3 is not allowed to connect");
}

TEST_F(RefusalLog, TheNextRefusalTellsTheCountOfASecondNobodyFlushed) {
    for (int i = 0; i < 12; ++i) refuse(100);
    refuse(1100, "127.0.0.3");
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(summaryCount(lines[10]), 2);
    EXPECT_EQ(lines[11], "accept_new_connection: 127.0.0.3 is not allowed to connect");
    EXPECT_EQ(refusal_log_due_ms(&log), -1);
}

TEST_F(RefusalLog, AFloodWritesAtMostElevenLinesASecondAndLosesNoRefusal) {
    // Ten seconds of one refusal every 0.2 ms, the accept thread flushing every 7 ms between them.
    constexpr int64_t kEnd = 10000;
    long long refused = 0;
    for (int64_t tenths = 0; tenths < kEnd * 10; tenths += 2) {
        refuse(tenths / 10);
        ++refused;
        if (tenths % 70 == 0) flush_refusal_log(&ctx, &log, tenths / 10);
    }
    flush_refusal_log(&ctx, &log, kEnd + REFUSAL_LOG_PERIOD_MS);
    const std::vector<std::string> lines = logLines();
    long long told = 0;
    int summaries = 0;
    for (const std::string& line : lines) {
        const long long count = summaryCount(line);
        told += count >= 0 ? count : 1;
        summaries += count >= 0 ? 1 : 0;
    }
    EXPECT_EQ(told, refused);
    EXPECT_LE(lines.size(), 11u * (kEnd / REFUSAL_LOG_PERIOD_MS + 1));
    EXPECT_GE(summaries, 9);
}

TEST(RefusalLogAtAccept, ABurstFromARefusedAddressIsNamedTenTimesThenCounted) {
    setHandler(nullptr);
    clearLog();
    Engine engine({{"num_threads", "1"}, {"access_control_list", "-0.0.0.0/0,+127.0.0.1"}});
    ASSERT_NE(engine.context(), nullptr);
    constexpr int kBurst = 40;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = connectTo(engine.port(), "127.0.0.2");
        ASSERT_GE(fd, 0) << i;
        EXPECT_EQ(readAll(fd), "") << i;
        close(fd);
    }
    // No refusal follows: the accept thread wakes by itself to tell the count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines = logLines();
    while (std::chrono::steady_clock::now() < deadline && (lines.empty() || !isSummary(lines.back()))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = logLines();
    }
    long long told = 0;
    int named = 0;
    for (const std::string& line : lines) {
        if (line == "accept_new_connection: 127.0.0.2 is not allowed to connect") ++named;
        if (isSummary(line)) told += summaryCount(line);
    }
    // The burst may straddle the end of a second, which then names ten more.
    EXPECT_GE(named, REFUSAL_LOG_LINES_PER_SECOND);
    EXPECT_LE(named, 2 * REFUSAL_LOG_LINES_PER_SECOND);
    EXPECT_EQ(named + told, kBurst);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(isSummary(lines.back())) << lines.back();
}

// Four workers reject suspicious paths at once: ten are named, the rest counted, and the count is told
// when the second is over without a further request to bring it.
TEST(RefusalLogOfPaths, ABurstOfSuspiciousPathsIsNamedTenTimesThenCountedByItself) {
    setHandler(nullptr);
    clearLog();
    TempDir root;
    root.write("a.js", "js");
    Engine engine({{"num_threads", "4"}, {"document_root", root.path()}});
    ASSERT_NE(engine.context(), nullptr);
    constexpr int kClients = 4;
    constexpr int kEach = 15;
    {
        std::vector<std::jthread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&engine] {
                for (int i = 0; i < kEach; ++i)
                    roundTrip(engine.port(), "GET /a.js. HTTP/1.1\r\nConnection: close\r\n\r\n");
            });
        }
    }
    const std::regex counted(R"(^(\d+) more suspicious paths were rejected$)");
    const std::string named = "Rejecting suspicious path: [" + root.path() + "/a.js.]";
    const auto tally = [&](long long* names, long long* counts, bool* countLast) {
        *names = *counts = 0;
        const std::vector<std::string> lines = logLines();
        for (const std::string& line : lines) {
            std::smatch match;
            if (line == named) ++*names;
            if (std::regex_match(line, match, counted)) *counts += std::stoll(match[1]);
        }
        *countLast = !lines.empty() && std::regex_match(lines.back(), counted);
    };
    long long names = 0;
    long long counts = 0;
    bool countLast = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (tally(&names, &counts, &countLast); names + counts < kClients * kEach || !countLast;
         tally(&names, &counts, &countLast)) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The burst may straddle the end of a second, which then names ten more.
    EXPECT_GE(names, REFUSAL_LOG_LINES_PER_SECOND);
    EXPECT_LE(names, 2 * REFUSAL_LOG_LINES_PER_SECOND);
    EXPECT_EQ(names + counts, kClients * kEach);
    EXPECT_TRUE(countLast);
}

}  // namespace
