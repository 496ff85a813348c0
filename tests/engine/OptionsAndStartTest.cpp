// The option table, server_start's handling of options, ports and the handler it is given, and stopping:
// idle, busy, with no workers, with a full queue and with an idle keep-alive client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "engine/options.h"
#include "engine/server.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

// Checks the option table and the list helpers by direct calls, then starts real engines and talks
// to them over loopback sockets. Fixture tests begin with no handler installed and an empty log,
// because many of them judge a start by the messages it left. The usual path is to install a
// handler, start an engine, send a request and stop the engine. Handlers capture locals of their
// test by reference, so those locals are declared before the engine and the handler is dropped
// again in TearDown.
class StartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
    }
    void TearDown() override { setHandler(nullptr); }
};

TEST(OptionTable, IndexesNamesAndDefaults) {
    struct Row {
        int index;
        const char* shortName;
        const char* longName;
        const char* defaultValue;
    } rows[] = {
        {OPT_CGI_EXTENSIONS, "C", "cgi_extensions", ".cgi,.pl,.php"},
        {OPT_ENABLE_DIRECTORY_LISTING, "d", "enable_directory_listing", "yes"},
        {OPT_INDEX_FILES, "i", "index_files", "index.html,index.htm,index.cgi"},
        {OPT_ENABLE_KEEP_ALIVE, "k", "enable_keep_alive", "no"},
        {OPT_ACCESS_CONTROL_LIST, "l", "access_control_list", nullptr},
        {OPT_MAX_REQUEST_SIZE, "M", "max_request_size", "16384"},
        {OPT_LISTENING_PORTS, "p", "listening_ports", "8080"},
        {OPT_DOCUMENT_ROOT, "r", "document_root", "."},
        {OPT_NUM_THREADS, "t", "num_threads", "10"},
        {OPT_SSI_EXTENSIONS, "S", "ssi_extensions", ".shtml,.shtm"},
        {OPT_REQUEST_TIMEOUT, "T", "request_timeout", "30"},
        {OPT_NUM_LOOPS, "L", "num_loops", nullptr},
    };
    // The table holds one entry more than NUM_OPTIONS: the entry at that index has a null long
    // name and marks the end. Adding an option means changing this count.
    EXPECT_EQ(NUM_OPTIONS, 24);
    EXPECT_EQ(option_table[NUM_OPTIONS].long_name, nullptr);
    EXPECT_NE(option_table[OPT_AUTHENTICATION_DOMAIN].default_value, nullptr);
    for (const Row& row : rows) {
        EXPECT_STREQ(option_table[row.index].short_name, row.shortName);
        EXPECT_STREQ(option_table[row.index].long_name, row.longName);
        // An option without a default has a null pointer here, not an empty string;
        // access_control_list and num_loops are such rows.
        if (row.defaultValue == nullptr) {
            EXPECT_EQ(option_table[row.index].default_value, nullptr) << row.longName;
        } else {
            EXPECT_STREQ(option_table[row.index].default_value, row.defaultValue);
        }
        // Looks the long name up again, so a row whose position and OPT_ constant have drifted
        // apart fails here.
        EXPECT_EQ(option_index(row.longName), row.index);
    }
    // Short and long names lead to the same index. The lookup is case-sensitive, and an unknown
    // name gives -1, which must not be used to index the table.
    EXPECT_EQ(option_index("t"), OPT_NUM_THREADS);
    EXPECT_EQ(option_index("NUM_THREADS"), -1);
    EXPECT_EQ(option_index("bogus"), -1);
}

TEST(OptionLists, ItemsAndPairs) {
    const char* list = "a=1,b,,c=x=y";
    text_span item, value;
    std::vector<std::pair<std::string, std::string>> seen;
    // Each call fills item and value and returns where to go on; null means nothing was left to
    // read. The call that yields the last item still returns non-null, otherwise "c" would be
    // missing from seen.
    while ((list = next_list_item(list, &item, &value)) != nullptr) {
        seen.emplace_back(std::string(item.ptr, item.len), std::string(value.ptr, value.len));
    }
    // An item is split at its first equals sign, so "c=x=y" gives "c" and "x=y". The gap between
    // two commas comes out as an empty pair and does not end the walk.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"}, {"b", ""}, {"", ""}, {"c", "x=y"}};
    EXPECT_EQ(seen, expected);
    // The last argument is the path's length, 9 for "/x/run.pl". The second suffix matches
    // although its case differs.
    EXPECT_TRUE(match_suffix_list(".cgi,.PL", "/x/run.pl", 9));
    EXPECT_FALSE(match_suffix_list(".cgi", ".cgi", 4));  // the suffix must be shorter than the path
    // An empty list and a list of empty items match nothing. An empty suffix would otherwise be
    // the ending of every path.
    EXPECT_FALSE(match_suffix_list("", "/x.cgi", 6));
    EXPECT_FALSE(match_suffix_list(",", "/x.cgi", 6));
}

// The front's web socket time-out and response coding are the front's own settings, no options of the
// engine: their names are as unknown to it as any other.
TEST_F(StartTest, UnknownOptionAndNullValueFailTheStart) {
    for (const char* name : {"no_such_option", "ws_timeout", "resp_coding", "v"}) {
        EXPECT_EQ(startRaw({{name, "1"}}), nullptr) << name;
        EXPECT_TRUE(logContains(std::string("Invalid option: ") + name)) << name;
    }
    // The array is name, value, name, value, ended by a null name. Here the second entry is the
    // null value under test and the third is the terminator.
    const char* options[] = {"num_threads", nullptr, nullptr};
    const server_callbacks callbacks{.request_handler = requestHandler};
    EXPECT_EQ(server_start(options, &callbacks), nullptr);
    EXPECT_TRUE(logContains("num_threads: option value cannot be NULL"));
}

TEST_F(StartTest, StartUpMessagesComeWithoutClientOrRequest) {
    // The starting values are the opposite of what is expected below, so the test also fails if
    // the handler is never called for the log message.
    std::atomic<uint32_t> remote{1};
    std::atomic<bool> hadMethod{true};
    std::atomic<int> written{-1};
    std::atomic<int> closed{0};
    setHandler([&](int32_t event, client_connection* conn, request_details* request) -> void* {
        if (event != EVENT_LOG) return nullptr;
        remote = request->remote_ip;
        hadMethod = request->request_method != nullptr;
        written = conn_write(conn, "x", 1);
        closed = conn_close_socket(conn);
        return nullptr;
    });
    // Descriptor 0 replaced by a pipe for the test: a record with socket 0 would write to it or close it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Descriptor 0 is saved first, then made a copy of the pipe's write end, so anything written
    // to socket 0 would land in the pipe.
    const int savedStdin = dup(0);
    dup2(fds[1], 0);
    EXPECT_EQ(startRaw({{"bogus", "1"}}), nullptr);
    // Must come before the restore below: it shows that descriptor 0 is still open after the
    // handler's conn_close_socket, and dup2 would hide a close.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    dup2(savedStdin, 0);
    close(savedStdin);
    close(fds[1]);
    // Non-blocking, so that the read of an empty pipe returns at once. Zero or -1 means nothing
    // arrived; a stray "x" from conn_write would make it 1.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_LE(read(fds[0], &c, 1), 0);
    close(fds[0]);
    EXPECT_EQ(remote.load(), 0u);
    EXPECT_FALSE(hadMethod.load());
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(closed.load(), -1);
}

TEST_F(StartTest, ShortNamesAndLaterValues) {
    setHandler([&](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event != EVENT_NEW_REQUEST) return nullptr;
        conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return handled();
    });
    // "t" and "num_threads" name one option, so the later value, 2, replaces the earlier 1.
    Engine engine({{"t", "1"}, {"num_threads", "2"}});
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_STREQ(engine.context()->settings[OPT_NUM_THREADS], "2");
    // Options that were not given hold their table default, and one without a default stays null
    // in the settings.
    EXPECT_STREQ(engine.context()->settings[OPT_DOCUMENT_ROOT], ".");
    EXPECT_EQ(engine.context()->settings[OPT_ACCESS_CONTROL_LIST], nullptr);
    EXPECT_EQ(statusOf(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n")), 200);
}

// Each engine calls the handler it was given, and no other: two engines of one process, each with its
// own, answer each request by their own (the events of its head and of the request itself), and an
// engine given none answers by itself.
void* answerAsFirst(int32_t event, client_connection* conn, request_details*) {
    if (event == EVENT_NEW_REQUEST) conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    // A non-null return marks the request as answered. Null for the other events leaves them to
    // the engine.
    return event == EVENT_NEW_REQUEST ? handled() : nullptr;
}

void* answerAsSecond(int32_t event, client_connection* conn, request_details*) {
    if (event == EVENT_NEW_REQUEST) conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    return event == EVENT_NEW_REQUEST ? handled() : nullptr;
}

TEST_F(StartTest, EachEngineCallsTheHandlerItWasGiven) {
    const TempDir root;
    const server_callbacks first{.request_handler = answerAsFirst};
    const server_callbacks second{.request_handler = answerAsSecond};
    Engine one(Options{{"num_threads", "2"}}, true, &first);
    Engine two(Options{{"num_threads", "2"}}, true, &second);
    ASSERT_NE(one.context(), nullptr);
    ASSERT_NE(two.context(), nullptr);
    // The requests alternate and go round twice, so a handler kept in state common to both engines
    // would show up as a wrong body.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(bodyOf(roundTrip(one.port(), "GET /a HTTP/1.1\r\n\r\n")), "first");
        EXPECT_EQ(bodyOf(roundTrip(two.port(), "GET /a HTTP/1.1\r\n\r\n")), "second");
    }
    // Without a handler the engine answers by itself: a missing file is its own 404.
    const char* options[] = {"listening_ports",   "0",    "num_threads", "1", "document_root",
                             root.path().c_str(), nullptr};
    // Called without callbacks. This context is not wrapped in an Engine, so the test has to stop
    // it itself.
    server_context* alone = server_start(options);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(statusOf(roundTrip(server_listening_port(alone), "GET /missing HTTP/1.1\r\n\r\n")), 404);
    server_stop(alone);
}

// true when the server ended the connection (orderly close or reset), false on a receive time-out.
bool connectionEnded(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    // A reset counts as ended because closing a socket with unread data, such as a request nobody
    // served, sends a reset instead of an orderly close.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

sockaddr_in listenerAddress(const server_context* ctx) {
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    // Asks the first socket in the list for the address it is really bound to. The list must not
    // be empty.
    getsockname(ctx->listening_sockets->sock, reinterpret_cast<sockaddr*>(&sin), &len);
    return sin;
}

TEST_F(StartTest, BarePortBindsLoopbackOnlyAndAnAddressIsTakenAsGiven) {
    Engine bare({{"num_threads", "1"}});
    ASSERT_NE(bare.context(), nullptr);
    EXPECT_EQ(ntohl(listenerAddress(bare.context()).sin_addr.s_addr), INADDR_LOOPBACK);

    // The engines given false as second argument are those whose test supplies its own
    // listening_ports.
    Engine any({{"num_threads", "1"}, {"listening_ports", "0.0.0.0:0"}}, false);
    ASSERT_NE(any.context(), nullptr);
    EXPECT_EQ(listenerAddress(any.context()).sin_addr.s_addr, htonl(INADDR_ANY));

    Engine two({{"num_threads", "1"}, {"listening_ports", "127.0.0.1:0,0"}}, false);
    ASSERT_NE(two.context(), nullptr);
    // Two items in the list, one with an address and one bare port, give two linked listening
    // sockets.
    ASSERT_NE(two.context()->listening_sockets->next, nullptr);
}

TEST_F(StartTest, InvalidPortSpecsFailTheStartWithTheirMessage) {
    EXPECT_EQ(startRaw({{"listening_ports", "8080x"}}), nullptr);
    EXPECT_TRUE(
        logContains("set_ports_option: 8080x: invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|p]"));
    clearLog();
    // The first item is valid, yet one bad item fails the whole start, and the message names that
    // item alone. The log is cleared between cases so that an earlier message cannot satisfy a
    // later check.
    EXPECT_EQ(startRaw({{"listening_ports", "0,abc"}}), nullptr);
    EXPECT_TRUE(logContains("set_ports_option: abc: invalid port spec."));
    clearLog();
    // The "s" suffix asks for an SSL socket, which is refused here as no certificate option is
    // set.
    EXPECT_EQ(startRaw({{"listening_ports", "0s"}}), nullptr);
    EXPECT_TRUE(logContains("Cannot add SSL socket, is -ssl_cert option set?"));
}

TEST_F(StartTest, MissingGlobalPasswordFileFailsSilently) {
    EXPECT_EQ(
        startRaw({{"listening_ports", "0"}, {"global_passwords_file", "/nonexistent/engine/passwords"}}),
        nullptr);
}

// Holds a loopback port until released.
struct PortHolder {
    int fd = -1;
    int port = 0;
    PortHolder() {
        fd = loopback::listenLoopback(0, 1);
        port = loopback::localPort(fd);
    }
    // May be called twice, by the test and again by the destructor; fd set to -1 makes the second
    // call do nothing.
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~PortHolder() { release(); }
};

TEST_F(StartTest, BindingIsRetriedUntilThePortIsFree) {
    PortHolder holder;
    const std::string port = std::to_string(holder.port);
    // The port must be freed from another thread, since the engine's start below keeps retrying
    // and does not return until it is bound or gives up.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        holder.release();
    });
    Engine engine({{"num_threads", "1"}, {"listening_ports", port}}, false);
    // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    releaser.join();
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_EQ(server_listening_port(engine.context()), holder.port);
    int failures = 0;
    for (const std::string& line : logLines()) {
        if (line.rfind("set_ports_option: cannot bind to " + port + ": ", 0) == 0) ++failures;
    }
    // At least two failures show that binding was really retried, and fewer than BIND_ATTEMPTS
    // that it succeeded before giving up.
    EXPECT_GE(failures, 2);
    EXPECT_LT(failures, BIND_ATTEMPTS);
}

TEST_F(StartTest, AStoppedEngineBindsItsPortAgainAtOnceWhileItsConnectionsWaitOutTimeWait) {
    int port = 0;
    {
        Engine first({{"num_threads", "1"}});
        ASSERT_NE(first.context(), nullptr);
        port = first.port();
        // The engine closes each connection first, which leaves it in time-wait on the engine's port.
        for (int i = 0; i < 3; ++i) EXPECT_NE(roundTrip(port, "GET / HTTP/1.1\r\n\r\n"), "") << i;
        first.stop();
    }
    // Without connections in time-wait on this port, the second start would prove nothing.
    ASSERT_GT(loopback::timeWaitEntries(port), 0);
    clearLog();
    Engine second({{"num_threads", "1"}, {"listening_ports", std::to_string(port)}}, false);
    ASSERT_NE(second.context(), nullptr);
    EXPECT_EQ(server_listening_port(second.context()), port);
    // A bind that succeeds only on a retry is not enough: no failed attempt may have been logged.
    for (const std::string& line : logLines()) EXPECT_EQ(line.find("cannot bind"), std::string::npos) << line;
    EXPECT_NE(roundTrip(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST_F(StartTest, AfterThirtyOneFailedBindsTheEngineRunsWithoutListeners) {
    PortHolder holder;
    const std::string port = std::to_string(holder.port);
    Engine engine({{"num_threads", "1"}, {"listening_ports", port}}, false);
    ASSERT_NE(engine.context(), nullptr);
    // The start itself succeeds with an empty listener list, after exactly BIND_ATTEMPTS logged
    // failures.
    EXPECT_EQ(engine.context()->listening_sockets, nullptr);
    int failures = 0;
    for (const std::string& line : logLines()) {
        if (line.find("cannot bind to " + port) != std::string::npos) ++failures;
    }
    EXPECT_EQ(failures, BIND_ATTEMPTS);
    engine.stop();  // must still end although the accept thread has nothing to wait on
}

TEST_F(StartTest, StopWithIdleWorkersReturnsAfterAllHaveEnded) {
    Engine engine({{"num_threads", "8"}});
    ASSERT_NE(engine.context(), nullptr);
    {
        // The thread count is read under the context's lock, and the block frees that lock before
        // stop is called.
        std::lock_guard<std::mutex> guard(engine.context()->lock);
        EXPECT_EQ(engine.context()->num_threads, 8);
    }
    // Stop runs on its own thread so that the wait can be limited to ten seconds and a stop that
    // hangs is reported.
    auto stopped = std::async(std::launch::async, [&] { engine.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(StartTest, StopWaitsForABusyWorkerToFinishItsRequest) {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    setHandler([&](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event != EVENT_NEW_REQUEST) return nullptr;
        // A promise can be set only once, so this handler is good for a single request.
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nDONE");
        finished = true;
        return handled();
    });
    Engine engine({{"num_threads", "2"}});
    const int fd = connectTo(engine.port());
    sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    // Stop must not be called before the handler is running, or the test might stop an engine
    // whose worker is still idle. The handler's 300 ms sleep then keeps it busy.
    entered.get_future().wait();
    engine.stop();
    // Checked straight after stop returns, so it holds only if stop waited for the handler. The
    // reply is still readable from the client's socket.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(bodyOf(readAll(fd)), "DONE");
    close(fd);
}

TEST_F(StartTest, WithoutWorkersSocketsWaitUnservedAndAreClosedAtStop) {
    Engine engine({{"num_threads", "0"}});
    ASSERT_NE(engine.context(), nullptr);
    const int fd = connectTo(engine.port(), nullptr, 300);
    sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    char c;
    EXPECT_LT(recv(fd, &c, 1, 0), 0);  // nothing is served: the receive times out
    engine.stop();
    // The short time-out served to show that nothing arrives; five seconds now keep a slow close
    // from being taken for no close.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_TRUE(connectionEnded(fd));  // the queued socket was closed, not left hanging
    close(fd);
}

TEST_F(StartTest, StopClosesEveryConnectionTheEngineHolds) {
    Engine engine({{"num_threads", "0"}});
    // Without workers, those with a head wait in the queue and the silent ones in the readiness set.
    std::vector<int> clients;
    for (int i = 0; i < 23; ++i) {
        clients.push_back(connectTo(engine.port()));
        // Even numbers from 0 to 22 send a head, which makes 12 clients in the queue and leaves 11
        // silent ones.
        if (i % 2 == 0) sendAll(clients.back(), "GET / HTTP/1.1\r\n\r\n");
    }
    // Accepting and queueing go on in the engine's own threads, so the count is polled, for about
    // two seconds at most.
    for (int i = 0; i < 200 && engine.context()->queued.load() < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(engine.context()->queued.load(), 12);
    auto stopped = std::async(std::launch::async, [&] { engine.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int fd : clients) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(connectionEnded(fd));
        close(fd);
    }
}

TEST_F(StartTest, AnIdleKeepAliveClientDoesNotHoldUpStop) {
    setHandler([](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event != EVENT_NEW_REQUEST) return nullptr;
        conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
        return handled();
    });
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}});
    const int fd = connectTo(engine.port());
    sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    // The reply is read on its own, as the connection stays open and its end cannot mark the end
    // of the reply.
    EXPECT_EQ(statusOf(readReply(fd)), 200);
    // The client's socket is still open here and is closed only after the wait, so stop cannot
    // rely on the client leaving first.
    auto stopped = std::async(std::launch::async, [&] { engine.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    close(fd);
}

TEST_F(StartTest, StartAndStopManyTimesInOneProcess) {
    for (int i = 0; i < 5; ++i) {
        // The engine lives for one round only, so each start follows the end of the one before. No
        // handler is installed, and the 404 is the engine's own.
        Engine engine({{"num_threads", "3"}});
        ASSERT_NE(engine.context(), nullptr);
        EXPECT_EQ(statusOf(roundTrip(engine.port(), "GET /missing HTTP/1.1\r\n\r\n")), 404);
    }
}

}  // namespace
