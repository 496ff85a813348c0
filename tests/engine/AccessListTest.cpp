// The access list: rule evaluation on addresses, the start-up refusal of malformed lists with their
// messages, and refusal of real connections from a second loopback address at accept time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/access_list.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

// The port stays zero, since rules are matched on the address alone. dotted has to be a
// well-formed IPv4 address, because the result of inet_pton is not looked at.
socket_address addressOf(const char* dotted) {
    socket_address sa{};
    sa.len = sizeof(sa.sin);
    sa.sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sa.sin.sin_addr);
    return sa;
}

// Calls check_acl directly on a context that holds just this one setting, so no engine or socket
// is needed. The list is copied with strdup because it is released with free below; a null list
// stands for an unset option, and free accepts that too. The verdict is 1 for admitted and 0 for
// refused.
int evaluate(const char* list, const char* client) {
    server_context ctx;
    ctx.settings[OPT_ACCESS_CONTROL_LIST] = list == nullptr ? nullptr : strdup(list);
    const socket_address sa = addressOf(client);
    const int verdict = check_acl(&ctx, &sa);
    free(ctx.settings[OPT_ACCESS_CONTROL_LIST]);
    return verdict;
}

TEST(CheckAcl, RulesDecideByTheLastMatch) {
    struct Row {
        const char* list;
        const char* client;
        int expected;
    } rows[] = {
        {nullptr, "192.168.1.5", 1},
        {"-0.0.0.0/0,+127.0.0.1", "127.0.0.1", 1},
        {"-0.0.0.0/0,+127.0.0.1", "127.0.0.2", 0},
        {"-0.0.0.0/0,+127.0.0.1", "192.168.1.5", 0},
        {"-0.0.0.0/0,+127.0.0.1,+127.0.1.1", "127.0.1.1", 1},
        {"+10.0.0.0/8", "10.1.2.3", 1},
        {"+10.0.0.0/8", "11.1.2.3", 0},
        {"+10.0.0.1/8", "10.0.0.1", 0},  // the rule address is not masked: bits below the prefix never match
        {"+0.0.0.0/0", "8.8.8.8", 1},
        {"+127.0.0.1,-127.0.0.1", "127.0.0.1", 0},
        {"+1.2.3.4/32", "1.2.3.4", 1},
        {"+1.2.3.0/24", "1.2.3.200", 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(evaluate(row.list, row.client), row.expected)
            << (row.list ? row.list : "(unset)") << " " << row.client;
    }
}

// The last row puts a good rule before the bad one: the start still fails, and the message quotes
// only the rule at fault, not the whole list.
TEST(CheckAcl, MalformedListsFailTheStartWithTheirMessage) {
    struct Row {
        const char* list;
        const char* message;
    } rows[] = {
        {"+1.2.3.4/33", "check_acl: bad subnet mask: 33 [+1.2.3.4/33]"},
        {"*1.2.3.4", "check_acl: flag must be + or -: [*1.2.3.4]"},
        {"+1.2.3", "check_acl: subnet must be [+|-]x.x.x.x[/x]"},
        {"+1.2.3.256", "check_acl: bad ip address: [+1.2.3.256]"},
        {"+127.0.0.1,+1.2.3.4/-1", "check_acl: bad subnet mask: -1 [+1.2.3.4/-1]"},
    };
    for (const Row& row : rows) {
        setHandler(nullptr);
        // Without this, a message left by an earlier row could satisfy the check for this one.
        clearLog();
        EXPECT_EQ(
            startRaw({{"listening_ports", "0"}, {"num_threads", "1"}, {"access_control_list", row.list}}),
            nullptr)
            << row.list;
        EXPECT_TRUE(logContains(row.message)) << row.list;
    }
}

TEST(CheckAcl, ConnectionsFromOtherAddressesAreRefusedAtAcceptAndLogged) {
    setHandler([](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event != EVENT_NEW_REQUEST) return nullptr;
        conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return handled();
    });
    clearLog();
    Engine engine({{"num_threads", "2"}, {"access_control_list", "-0.0.0.0/0,+127.0.0.1"}});
    ASSERT_NE(engine.context(), nullptr);

    EXPECT_EQ(statusOf(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n")), 200);

    // The kernel completes the handshake before the engine accepts, so even a refused client gets
    // a valid descriptor here. The refusal shows only as an end of stream with no bytes.
    const int refused = connectTo(engine.port(), "127.0.0.2");
    ASSERT_GE(refused, 0);
    sendAll(refused, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readAll(refused), "");
    close(refused);
    engine.stop();
    EXPECT_TRUE(logContains("accept_new_connection: 127.0.0.2 is not allowed to connect"));
    setHandler(nullptr);
}

}  // namespace
