// Requests over real loopback sockets: parse failures and their replies, the head size limit, keep-alive,
// request bodies, formatted output, error replies, both logs, the raw request copy and the entry points
// the web socket layer uses (poll, alive, close without a second close).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

// A file that cannot be opened gives the empty text instead of a failure, so a missing log shows
// up in the caller's own comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The head goes out through conn_printf, whose output is cut at 511 bytes, while the body is
// written by its length and so may be longer or hold zero bytes. The reply says keep-alive
// whatever the engine then decides, so tests must find out whether a connection stayed open by
// using it again, not by this header.
void* replyOk(client_connection* conn, const std::string& body) {
    conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: keep-alive\r\n\r\n",
                body.size());
    conn_write(conn, body.data(), body.size());
    return handled();
}

// The handler and the log are shared by the whole test process, so both are reset around each
// test. Handlers capture test locals by reference; a test therefore declares those locals before
// its Engine, which makes the Engine go first when the scope ends.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clearLog();
        setHandler(nullptr);
    }
    void TearDown() override { setHandler(nullptr); }

    // Runs fn for every EVENT_NEW_REQUEST under a lock (tests read what it recorded afterwards).
    void onRequest(std::function<void*(client_connection*, request_details*)> fn) {
        setHandler([this, fn](int32_t event, client_connection* conn, request_details* request) -> void* {
            // This check has to come before the lock. An error reply made inside fn raises further
            // events, which come back into this lambda on the same thread, and taking the
            // non-recursive mutex a second time there would hang the worker.
            if (event != EVENT_NEW_REQUEST) return nullptr;
            std::lock_guard<std::mutex> guard(lock_);
            // The lock stays held while fn runs, so requests are handled one after the other even
            // with several workers. Code outside the handler that reads shared results while
            // requests may still run needs the same lock.
            return fn(conn, request);
        });
    }
    std::mutex lock_;
    TempDir dir_;
};

// The method is matched by case: a lower-case "get" already fails the parse. The echo in the body
// ends after that first word, and Content-Length has to count the echoed text too.
TEST_F(ConnectionTest, UnparsableRequestsGet400WithTheRequestEchoed) {
    Engine engine({{"num_threads", "1"}});
    const std::string reply = roundTrip(engine.port(), "get / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 400);
    EXPECT_EQ(headerOf(reply, "Content-Type"), "text/plain");
    EXPECT_EQ(bodyOf(reply), "Error 400: Bad Request\nCannot parse HTTP request: [get]");
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(bodyOf(reply).size()));
    EXPECT_TRUE(logContains("Error 400: Bad Request"));

    // Two other ways to fail the parse: a target that does not begin with a slash, and a protocol
    // that is not HTTP.
    EXPECT_EQ(statusOf(roundTrip(engine.port(), "GET relative HTTP/1.1\r\n\r\n")), 400);
    EXPECT_EQ(statusOf(roundTrip(engine.port(), "GET / FTP/1.1\r\n\r\n")), 400);
}

// The request line is well formed here, so the refusal concerns the version alone, and the access
// log can still name the method, target and version as they were sent.
TEST_F(ConnectionTest, UnsupportedVersionGets505AndAnAccessLogLine) {
    const std::string accessLog = dir_.path() + "/access.log";
    Engine engine({{"num_threads", "1"}, {"access_log_file", accessLog}});
    const std::string reply =
        roundTrip(engine.port(), "GET / HTTP/2.0\r\nReferer: http://127.0.0.1/\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 505 HTTP version not supported");
    EXPECT_EQ(bodyOf(reply), "Error 505: HTTP version not supported\n");
    // The log is read after the stop, so that the worker can no longer be about to write the line.
    engine.stop();
    const std::string line = readFile(accessLog);
    EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
    EXPECT_NE(line.find("] \"GET / HTTP/2.0\" 505 "), std::string::npos) << line;
    // The Referer is logged in quotes, and the User-Agent the request did not send becomes a bare
    // dash at the end of the line.
    EXPECT_NE(line.find(" \"http://127.0.0.1/\" -\n"), std::string::npos) << line;
}

TEST_F(ConnectionTest, SixtyFourHeadersAreVisibleAndASixtyFifthIsA400ThatEndsTheConnection) {
    std::string h63, h0;
    int requests = 0;
    onRequest([&](client_connection* conn, request_details* request) {
        ++requests;
        // The lookup gives null for a header that is absent, and a std::string must not be built
        // from null, hence the substitute text. Asking for "h0" and "H63" when both were sent with
        // a capital H also shows that names are matched without regard to case.
        h0 = conn_get_header(conn, "h0") ? conn_get_header(conn, "h0") : "(none)";
        h63 = conn_get_header(conn, "H63") ? conn_get_header(conn, "H63") : "(none)";
        return replyOk(conn, std::to_string(request->num_headers));
    });
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}});
    // Builds a request with headers H0 to H(count-1), so head(64) ends with H63 and head(65) adds
    // H64 as the one too many.
    const auto head = [](int count) {
        std::string request = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < count; ++i)
            request += "H" + std::to_string(i) + ": value" + std::to_string(i) + "\r\n";
        return request + "\r\n";
    };
    const int fd = connectTo(engine.port(), nullptr, 2000);
    sendAll(fd, head(64));
    EXPECT_EQ(bodyOf(readReply(fd)), "64");
    EXPECT_EQ(h0, "value0");
    EXPECT_EQ(h63, "value63");
    // The 65th is not left unread: the head is refused, on a connection that would have been kept, and
    // nothing after it is read.
    sendAll(fd, head(65) + head(1));
    // The refused head and a valid one were sent together. One 400, then the end of the stream and
    // a request count still at 1 show that the valid request behind it was dropped with the
    // connection.
    const std::string refused = readReply(fd);
    EXPECT_EQ(statusOf(refused), 400) << refused;
    EXPECT_EQ(headerOf(refused, "Connection"), "close");
    EXPECT_EQ(readAll(fd), "");
    close(fd);
    EXPECT_EQ(requests, 1);
}

TEST_F(ConnectionTest, AHeadThatFillsTheBufferGets413) {
    for (const char* size : {"1024", "16384"}) {
        Engine engine({{"num_threads", "1"}, {"max_request_size", size}});
        std::string head = "GET / HTTP/1.1\r\nX: ";
        // The start of the head is 19 bytes long, so 1005 letters fill a size of 1024 exactly, and
        // 16365 fill 16384. The blank line that would end the head has no room left, which is what
        // brings the 413.
        head += std::string(static_cast<size_t>(atoi(size)) - head.size(), 'a');
        const std::string reply = roundTrip(engine.port(), head);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 413 Request Too Large") << size;
        EXPECT_EQ(bodyOf(reply), "Error 413: Request Too Large\n");
    }
    // One byte less leaves room for the end of the head.
    onRequest([](client_connection* conn, request_details*) { return replyOk(conn, "fits"); });
    Engine engine({{"num_threads", "1"}, {"max_request_size", "1024"}});
    std::string head = "GET / HTTP/1.1\r\nX: ";
    // 19 bytes of start, 1001 letters and 4 bytes of line ends come to 1024 again, but this time
    // the blank line lies inside the buffer, so the head is complete and the request is served.
    head += std::string(1024 - head.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(bodyOf(roundTrip(engine.port(), head)), "fits");
}

// With the setting "yes", HTTP/1.1 keeps the connection when no Connection header is sent, and
// HTTP/1.0 needs "keep-alive" asked for. The header's value is compared by case: "Keep-Alive"
// closes even an HTTP/1.1 connection.
TEST_F(ConnectionTest, KeepAliveRules) {
    onRequest([](client_connection* conn, request_details*) { return replyOk(conn, "x"); });
    struct Row {
        const char* keepAlive;
        const char* request;
        bool staysOpen;
    } rows[] = {
        {"yes", "GET / HTTP/1.1\r\n\r\n", true},
        {"no", "GET / HTTP/1.1\r\n\r\n", false},
        {"yes", "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"yes", "GET / HTTP/1.0\r\n\r\n", false},
        {"yes", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"YES", "GET / HTTP/1.1\r\n\r\n", false},  // the setting is compared exactly
    };
    for (const Row& row : rows) {
        Engine engine({{"num_threads", "1"}, {"enable_keep_alive", row.keepAlive}});
        const int fd = connectTo(engine.port(), nullptr, 2000);
        sendAll(fd, row.request);
        EXPECT_EQ(statusOf(readReply(fd)), 200);
        // The same request goes out again on the same socket. If the engine has closed it, no
        // second reply comes and the status is not 200, so the comparison below covers both
        // outcomes.
        sendAll(fd, row.request);
        const std::string second = readReply(fd);
        EXPECT_EQ(statusOf(second) == 200, row.staysOpen) << row.keepAlive << " " << row.request;
        close(fd);
    }
}

// What ended the last connection ends only that one: the one worker, whose record served it, keeps the
// next connection by its own requests.
TEST_F(ConnectionTest, AReplyThatEndedTheLastConnectionDoesNotEndTheNext) {
    onRequest([](client_connection* conn, request_details* request) {
        // Marks the connection to end before the reply is written; the reply itself still goes out
        // in full with its 200.
        if (strcmp(request->uri, "/end") == 0) conn_end_after_reply(conn);
        return replyOk(conn, "x");
    });
    // The size of 1024 belongs to the 413 row, whose 19 bytes of start and 1005 letters fill it. A
    // single worker makes sure that the connection which ended and the one after it are served by
    // the same record.
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}, {"max_request_size", "1024"}});
    struct Row {
        std::string request;
        int status;
    } rows[] = {
        {"get / HTTP/1.1\r\n\r\n", 400},
        {"GET relative HTTP/1.1\r\n\r\n", 400},
        {"GET /a%00b HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(1024 - 19, 'a'), 413},  // fills the buffer
        {"GET /end HTTP/1.1\r\n\r\n", 200},  // the handler ends it, as the front does its own replies
    };
    for (const Row& row : rows) {
        // Failure messages show the request's first line, as the row that fills the buffer would
        // otherwise print a kilobyte.
        const std::string ending = row.request.substr(0, row.request.find("\r\n"));
        EXPECT_EQ(statusOf(roundTrip(engine.port(), row.request)), row.status) << ending;
        const int fd = connectTo(engine.port(), nullptr, 2000);
        // The first request shows that the new connection is served, the second that it was kept.
        // State left over from the connection before would let the first pass and fail the second.
        for (int i = 0; i < 2; ++i) {
            sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
            EXPECT_EQ(statusOf(readReply(fd)), 200)
                << "request " << i << " after the " << row.status << " to " << ending;
        }
        close(fd);
    }
}

TEST_F(ConnectionTest, AnUnreadBodyEndsAKeptConnection) {
    onRequest([](client_connection* conn, request_details* request) {
        if (strcmp(request->uri, "/read") == 0) {
            char buf[8];
            // The buffer is larger than the 4-byte body, so one call takes all of it and leaves
            // the next request at the start of the unread bytes.
            conn_read_body(conn, buf, sizeof(buf));
        }
        return replyOk(conn, "x");
    });
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}});
    struct Row {
        const char* request;
        bool staysOpen;
    } rows[] = {
        {"POST /read HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", true},
        // Without the close, "GET / ..." would be read as the rest of this body's bytes.
        {"POST /ignore HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", false},
        {"POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", false},
    };
    for (const Row& row : rows) {
        const int fd = connectTo(engine.port(), nullptr, 2000);
        sendAll(fd, row.request);
        EXPECT_EQ(statusOf(readReply(fd)), 200) << row.request;
        sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
        // A 200 here means the second request was read as a request of its own. For a body left
        // unread, with a length or chunked, the connection must have ended instead.
        EXPECT_EQ(statusOf(readReply(fd)) == 200, row.staysOpen) << row.request;
        close(fd);
    }
}

// No handler answers, so the 404 is the engine's own reply and its Connection header must tell the
// client what the engine will really do.
TEST_F(ConnectionTest, EngineRepliesAnnounceKeepAliveOnlyWhenTheConnectionStays) {
    for (const char* setting : {"yes", "no"}) {
        Engine engine({{"num_threads", "1"}, {"enable_keep_alive", setting}});
        const int fd = connectTo(engine.port(), nullptr, 2000);
        sendAll(fd, "GET /missing HTTP/1.1\r\n\r\n");
        const std::string reply = readReply(fd);
        EXPECT_EQ(statusOf(reply), 404);
        EXPECT_EQ(headerOf(reply, "Connection"), std::string(setting) == "yes" ? "keep-alive" : "close");
        close(fd);
    }
}

TEST_F(ConnectionTest, ReadBodyInSplitReads) {
    std::string first, second;
    int third = -1;
    onRequest([&](client_connection* conn, request_details*) {
        // Half the size of the 20-byte body: the first two reads fill the buffer and the third
        // finds the body used up and gives 0.
        char buf[10];
        first.assign(buf, static_cast<size_t>(conn_read_body(conn, buf, sizeof(buf))));
        second.assign(buf, static_cast<size_t>(conn_read_body(conn, buf, sizeof(buf))));
        third = conn_read_body(conn, buf, sizeof(buf));
        return replyOk(conn, "");
    });
    Engine engine({{"num_threads", "1"}});
    roundTrip(engine.port(), "POST /svc HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij");
    EXPECT_EQ(first, "0123456789");
    EXPECT_EQ(second, "abcdefghij");
    EXPECT_EQ(third, 0);

    // A body that arrives after the head, partly after a pause.
    const int fd = connectTo(engine.port());
    sendAll(fd, "POST /svc HTTP/1.1\r\nContent-Length: 20\r\n\r\n01234");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sendAll(fd, "56789abcdefghij");
    // Reads until the engine ends the connection, by which time the handler has stored both parts.
    readAll(fd);
    close(fd);
    // This passes only if both reads were filled. Had the first returned with just the 5 bytes
    // that were there before the pause, the two together could hold at most 15 of the 20. So a
    // read waits for more of the body rather than returning early.
    EXPECT_EQ(first + second, "0123456789abcdefghij");
}

TEST_F(ConnectionTest, ReadBodyGivesNothingWithoutAUsablePostBody) {
    // -2 marks "the handler has not run", which keeps that case apart from a read that gave 0
    // bytes.
    std::atomic<int> got{-2};
    onRequest([&](client_connection* conn, request_details*) {
        char buf[64];
        got = conn_read_body(conn, buf, sizeof(buf));
        return replyOk(conn, "");
    });
    Engine engine({{"num_threads", "1"}});
    for (const char* request : {
             "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
             "POST / HTTP/1.1\r\n\r\nhello",
         }) {
        got = -2;
        roundTrip(engine.port(), request);
        // A GET has no body to read even with a Content-Length, and a POST without a length has
        // none either. The "hello" behind the head is not handed out in either case.
        EXPECT_EQ(got.load(), 0) << request;
    }
    // A length that is no length is the engine's 400: the handler never sees the request.
    for (const char* request : {
             "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello",
             "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nhello",
         }) {
        got = -2;
        EXPECT_EQ(statusOf(roundTrip(engine.port(), request)), 400) << request;
        EXPECT_EQ(got.load(), -2) << request;
    }
}

// A client lost before its head is complete never reaches the handler, so the count of calls stays
// at 1 for the two connections. One lost in its body does reach it, with the bytes that came.
TEST_F(ConnectionTest, ClientGoingAwayMidHeadOrMidBody) {
    std::atomic<int> calls{0};
    std::atomic<int> bodyBytes{-1};
    onRequest([&](client_connection* conn, request_details*) {
        ++calls;
        char buf[100];
        bodyBytes = conn_read_body(conn, buf, sizeof(buf));
        return replyOk(conn, "");
    });
    Engine engine({{"num_threads", "1"}});
    int fd = connectTo(engine.port());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x");
    close(fd);
    fd = connectTo(engine.port());
    sendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
    // Ends just the sending side. The engine sees the end of the body after 7 of the 100 promised
    // bytes, while this side can still wait for the worker to finish.
    shutdown(fd, SHUT_WR);
    readAll(fd);
    close(fd);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(bodyBytes.load(), 7);
    // The worker is free again.
    EXPECT_EQ(statusOf(roundTrip(engine.port(), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")), 200);
}

TEST_F(ConnectionTest, PrintfCutsAt511AndLogsTheCut) {
    onRequest([](client_connection* conn, request_details*) {
        // 600 characters go in and 511 arrive. The log line quotes no more than the first 200 of
        // them, so an oversized reply cannot flood the log.
        conn_printf(conn, "%s", std::string(600, 'x').c_str());
        return handled();
    });
    Engine engine({{"num_threads", "1"}});
    EXPECT_EQ(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n"), std::string(511, 'x'));
    EXPECT_TRUE(logContains("truncating vsnprintf buffer: [" + std::string(200, 'x') + "]"));
    for (const std::string& line : logLines()) {
        if (line.rfind("truncating", 0) == 0) {
            // The whole line is measured, so text added after the closing bracket would be noticed
            // as well.
            EXPECT_EQ(line.size(), std::string("truncating vsnprintf buffer: []").size() + 200);
        }
    }
}

TEST_F(ConnectionTest, ErrorReplyBodies) {
    std::atomic<int> statusSeenByHandler{0};
    // Set directly and not through onRequest, which would drop the error reply event. reply_error
    // raises that event from inside the handler, so this lambda is entered again for the same
    // request.
    setHandler([&](int32_t event, client_connection* conn, request_details* request) -> void* {
        if (event == EVENT_ERROR_REPLY) {
            // The request's status code is already that of the error when the event arrives,
            // before anything has been sent.
            statusSeenByHandler = request->status_code;
            return strcmp(request->uri, "/taken") == 0 ? handled() : nullptr;
        }
        if (event != EVENT_NEW_REQUEST) return nullptr;
        if (strcmp(request->uri, "/304") == 0) {
            // A 304 carries no body: the formatted text given here must not appear, and the length
            // is announced as 0.
            reply_error(conn, 304, "Not Modified", "not %s", "sent");
        } else {
            reply_error(conn, 404, "Not Found", "caller text %d", 7);
        }
        return handled();
    });
    Engine engine({{"num_threads", "1"}});
    std::string reply = roundTrip(engine.port(), "GET /304 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply,
              "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
    EXPECT_EQ(statusSeenByHandler.load(), 304);
    reply = roundTrip(engine.port(), "GET /404 HTTP/1.1\r\n\r\n");
    // The length of 34 is 21 bytes for "Error 404: Not Found" with its line end and 13 for "caller
    // text 7".
    EXPECT_EQ(reply,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 34\r\nConnection: "
              "close\r\n\r\n"
              "Error 404: Not Found\ncaller text 7");
    // A handler that takes the error reply leaves the client without one.
    EXPECT_EQ(roundTrip(engine.port(), "GET /taken HTTP/1.1\r\n\r\n"), "");
}

TEST_F(ConnectionTest, ErrorLogLinesUnlessTheHandlerTakesThem) {
    const std::string errorLog = dir_.path() + "/error.log";
    std::atomic<bool> takeLogs{false};
    setHandler([&](int32_t event, client_connection*, request_details*) -> void* {
        // Any result but null takes the log event away from the engine, so the second request's
        // error must leave no line in the file.
        return event == EVENT_LOG && takeLogs ? handled() : nullptr;
    });
    Engine engine({{"num_threads", "1"}, {"error_log_file", errorLog}, {"document_root", dir_.path()}});
    roundTrip(engine.port(), "GET /missing.txt HTTP/1.1\r\n\r\n");
    takeLogs = true;
    roundTrip(engine.port(), "GET /other.txt HTTP/1.1\r\n\r\n");
    engine.stop();
    const std::string log = readFile(errorLog);
    // The time stamp differs from run to run but has ten digits, so the length can be compared
    // with a made-up one. An equal length also rules out a second line for /other.txt. The check
    // stops the test on a mismatch because substr(11) below throws on a log that is too short.
    ASSERT_EQ(log.size(),
              std::string("[0123456789] [error] [client 127.0.0.1] GET /missing.txt: Error 404: Not Found\n")
                  .size())
        << log;
    EXPECT_EQ(log.substr(0, 1), "[");
    EXPECT_EQ(log.substr(11), "] [error] [client 127.0.0.1] GET /missing.txt: Error 404: Not Found\n");
}

TEST_F(ConnectionTest, TheHandlerSeesTheDecodedUriQueryAndRawBytes) {
    std::string uri, query, raw, method;
    int headLength = 0, dataLength = 0, status = 0;
    uint32_t remote = 0, local = 0;
    onRequest([&](client_connection* conn, request_details* request) {
        uri = request->uri;
        query = request->query_string ? request->query_string : "(none)";
        method = request->request_method;
        // Copied by length, as the body holds a zero byte at which a plain string copy would stop.
        raw.assign(request->raw_request, static_cast<size_t>(request->data_length));
        headLength = request->head_length;
        dataLength = request->data_length;
        status = request->status_code;
        remote = request->remote_ip;
        local = request->local_ip;
        EXPECT_EQ(conn_request(conn), request);
        return replyOk(conn, "");
    });
    Engine engine({{"num_threads", "1"}});
    const std::string head = "POST /a%20b/../c?x=%20&y HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
    // The length is given explicitly; built from the literal alone, the string would end after
    // "a".
    const std::string bytes = head + std::string("a\0b", 3);
    roundTrip(engine.port(), bytes);
    EXPECT_EQ(method, "POST");
    // "%20" is decoded and the ".." is taken out without being resolved, so both slashes around it
    // stay and the path does not become "/c". The query string is passed on undecoded, and the raw
    // copy keeps the bytes as they were sent.
    EXPECT_EQ(uri, "/a b//c");
    EXPECT_EQ(query, "x=%20&y");
    EXPECT_EQ(raw, bytes);
    EXPECT_EQ(headLength, static_cast<int>(head.size()));
    EXPECT_EQ(dataLength, static_cast<int>(bytes.size()));
    EXPECT_EQ(status, -1);
    EXPECT_EQ(remote, 0x7f000001u);
    EXPECT_EQ(local, 0x7f000001u);
}

TEST_F(ConnectionTest, PollAliveAndCloseWithoutASecondClose) {
    int pollEmpty = -1, pollByte = -1, aliveBefore = -1, aliveAfter = -1, firstClose = -1, secondClose = 0;
    int pollAfter = -1;
    char byte = 0;
    int reusedFds[2] = {-1, -1};
    onRequest([&](client_connection* conn, request_details*) {
        char c = 0;
        // The client sends its extra byte only after it has seen "ready", so this first poll must
        // find nothing and return 0 without waiting.
        pollEmpty = conn_poll_byte(conn, &c);
        conn_printf(conn, "HTTP/1.1 200 OK\r\n\r\nready");
        // The poll does not block, so it is repeated with pauses of 10 ms, for about two seconds
        // at most, until the client's byte arrives.
        for (int i = 0; i < 200 && pollByte != 1; ++i) {
            pollByte = conn_poll_byte(conn, &byte);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        aliveBefore = conn_is_alive(conn);
        firstClose = conn_close_socket(conn);
        // The second close must report -1 and touch no descriptor, as the number may already
        // belong to something else in the process. After the close the connection counts as not
        // alive, and a poll gives 0.
        secondClose = conn_close_socket(conn);
        aliveAfter = conn_is_alive(conn);
        pollAfter = conn_poll_byte(conn, &c);
        // Probably takes the number the socket had: the worker must not close it for us.
        EXPECT_EQ(pipe(reusedFds), 0);
        return handled();
    });
    Engine engine({{"num_threads", "1"}});
    const int fd = connectTo(engine.port());
    sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    char ready[64];
    std::string got;
    // The reply may arrive in pieces, so it is gathered until the whole word is there.
    while (got.find("ready") == std::string::npos) {
        const ssize_t n = recv(fd, ready, sizeof(ready), 0);
        if (n <= 0) break;
        got.append(ready, static_cast<size_t>(n));
    }
    sendAll(fd, "Z");
    readAll(fd);
    close(fd);
    // The single worker has finished the first connection once it answers the next one.
    onRequest([](client_connection* conn, request_details*) { return replyOk(conn, "next"); });
    // The results are compared only after this answer, since the first handler was writing them on
    // the worker's thread.
    EXPECT_EQ(bodyOf(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n")), "next");

    EXPECT_EQ(pollEmpty, 0);
    EXPECT_EQ(pollByte, 1);
    EXPECT_EQ(byte, 'Z');
    EXPECT_EQ(aliveBefore, 1);
    EXPECT_EQ(firstClose, 0);
    EXPECT_EQ(secondClose, -1);
    EXPECT_EQ(aliveAfter, 0);
    EXPECT_EQ(pollAfter, 0);
    ASSERT_GE(reusedFds[0], 0);
    // A descriptor closed behind the test's back makes fcntl fail with -1, so this is where a
    // second close by the worker would show.
    EXPECT_NE(fcntl(reusedFds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(reusedFds[1], F_GETFD), -1);
    close(reusedFds[0]);
    close(reusedFds[1]);
}

TEST_F(ConnectionTest, ExpectAndLengthRulesOfBodyForwarding) {
    // PUT reaches body forwarding only with Digest credentials; the rules are shared with it, so they are
    // checked through the handler here.
    std::string forwarded;
    onRequest([&](client_connection* conn, request_details*) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        FILE* out = fdopen(fds[1], "wb");
        // Without a buffer, the forwarded bytes go straight into the pipe. The pipe has no reader
        // until forwarding is over, so the body must be small enough to fit in it.
        setvbuf(out, nullptr, _IONBF, 0);
        // On failure forward_request_body has already sent the error reply, so the handler adds
        // nothing and just releases the pipe.
        if (forward_request_body(conn, write_to_file, out)) {
            // Closing the stream also closes the pipe's writing end. The read below would
            // otherwise block when no byte had been forwarded.
            fclose(out);
            char buf[256];
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            forwarded.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        } else {
            fclose(out);
        }
        close(fds[0]);
        return handled();
    });
    Engine engine({{"num_threads", "1"}});
    EXPECT_EQ(statusOf(roundTrip(engine.port(), "PUT /f HTTP/1.1\r\n\r\n")), 411);
    EXPECT_EQ(
        statusOf(roundTrip(engine.port(), "PUT /f HTTP/1.1\r\nContent-Length: 2\r\nExpect: x\r\n\r\nab")),
        417);
    const std::string continued =
        roundTrip(engine.port(), "PUT /f HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-Continue\r\n\r\nab");
    // The interim reply comes before the final one on the same connection. "100-Continue" is
    // accepted with its capital C, while any other expectation, such as the "x" above, gets 417.
    EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << continued;
    EXPECT_EQ(forwarded, "ab");
    const int fd = connectTo(engine.port());
    // Three of ten promised bytes arrive before the sending side ends, and the handler's 200 must
    // not follow such a cut body.
    sendAll(fd, "PUT /f HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    shutdown(fd, SHUT_WR);
    const std::string cut = readAll(fd);
    close(fd);
    EXPECT_EQ(cut.substr(0, cut.find("\r\n")), "HTTP/1.1 577 Internal Server Error");
}

}  // namespace

// The front's verdict on a connection's caller stays with the connection across its requests, also when
// it waited between them without a worker or went back for its body, and every new connection starts
// without one, even on the one worker's record that served the last.
TEST_F(ConnectionTest, TheCallerVerdictLastsForItsConnectionOnly) {
    std::vector<int32_t> seen;  // the verdict each event found, in order
    // onRequest would hide the request head event, which comes first and is where a new
    // connection's verdict is set here.
    setHandler([this, &seen](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event != EVENT_NEW_REQUEST && event != EVENT_REQUEST_HEAD) return nullptr;
        std::lock_guard<std::mutex> guard(lock_);
        seen.push_back(conn_caller_verdict(conn));
        if (conn_caller_verdict(conn) == CALLER_UNCHECKED) conn_set_caller_verdict(conn, CALLER_ALLOWED);
        // Null for the head event lets the request go on to its second event, which is the one
        // that is answered.
        return event == EVENT_NEW_REQUEST ? replyOk(conn, "x") : nullptr;
    });
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}});
    // Takes the list and empties it under the lock, so the second connection is compared with its
    // own events alone.
    const auto seenNow = [&] {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<int32_t> copy = seen;
        seen.clear();
        return copy;
    };
    for (int connection = 0; connection < 2; ++connection) {
        const int fd = connectTo(engine.port(), nullptr, 2000);
        sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusOf(readReply(fd)), 200);
        // Long enough for the connection to wait in the waiting set, without a worker.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusOf(readReply(fd)), 200);
        // A body that comes later is collected without the worker, and the request goes on with it.
        sendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(fd, "body");
        EXPECT_EQ(statusOf(readReply(fd)), 200);
        close(fd);
        // Three requests with two events each make six entries. The first finds no verdict and
        // sets it, the other five find it kept. The late body must not raise the head event again,
        // or there would be a seventh.
        const std::vector<int32_t> expected{CALLER_UNCHECKED, CALLER_ALLOWED, CALLER_ALLOWED,
                                            CALLER_ALLOWED,   CALLER_ALLOWED, CALLER_ALLOWED};
        EXPECT_EQ(seenNow(), expected) << "connection " << connection;
    }
}

namespace {

// The array lives as long as the process, so the engine can use the pointer for its whole life.
// Tests compare the complete reply with it, byte for byte.
const char kCallerRefusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Callers from 127.0.0.2 are refused, every other one allowed.
int32_t refuseSecondAddress(const connection_ends* ends) {
    return ends->remote_ip == 0x7f000002 ? CALLER_REFUSED : CALLER_ALLOWED;
}

// This process's open descriptors.
int openDescriptors() {
    // Probing the numbers opens no descriptor of its own, which would distort the count. 4096 lies
    // well above the limit of 512 that the test using it sets.
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
}

}  // namespace

// The caller check at accept: a refused caller gets the refusal before it sends a byte and never reaches
// the handler; an allowed one brings its verdict to its first request. Refused connections take no place
// among those that wait (the cap is lowered to 256 by the descriptor limit, and 300 of them stay silent
// beside ten kept connections, which are all still served) and at most REFUSED_CALLERS_HELD of them are
// held at once.
TEST_F(ConnectionTest, CallersRefusedAtAcceptAreAnsweredAtOnceAndHoldNoPlace) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(saved.rlim_max, 512u);
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // and the saved values have to be restored at the end.
    const rlimit lowered{512, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int32_t> seen;
    setHandler([this, &seen](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event != EVENT_NEW_REQUEST && event != EVENT_REQUEST_HEAD) return nullptr;
        std::lock_guard<std::mutex> guard(lock_);
        seen.push_back(conn_caller_verdict(conn));
        return event == EVENT_NEW_REQUEST ? replyOk(conn, "x") : nullptr;
    });
    const server_callbacks callbacks{.request_handler = nullptr,
                                     .check_caller = refuseSecondAddress,
                                     .caller_refusal = kCallerRefusal,
                                     .request_may_wait = nullptr};
    Engine engine(Options{{"num_threads", "2"}, {"enable_keep_alive", "yes"}}, true, &callbacks);
    ASSERT_NE(engine.context(), nullptr);

    const int refused = connectTo(engine.port(), "127.0.0.2", 2000);
    ASSERT_GE(refused, 0);
    const auto began = std::chrono::steady_clock::now();
    // Nothing has been sent on this connection, so the refusal can only come from the check at
    // accept.
    EXPECT_EQ(readAll(refused), kCallerRefusal);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    close(refused);

    std::vector<int> kept;
    for (int i = 0; i < 10; ++i) {
        kept.push_back(connectTo(engine.port(), nullptr, 2000));
        sendAll(kept.back(), "GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(statusOf(readReply(kept.back())), 200) << i;
    }
    // Client and engine share this process, so the count already includes both ends of the ten
    // kept connections. After the flood, taking off this number and the client's 300 sockets
    // leaves the engine's ends of refused connections. Both ends of all 300 would need 600
    // descriptors, more than the limit allows.
    const int before = openDescriptors();
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(engine.port(), "127.0.0.2", 2000);
        if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), 300u);
    // The engine may still hold the one it is taking from its listen queue.
    EXPECT_LE(openDescriptors() - before - static_cast<int>(flood.size()), REFUSED_CALLERS_HELD + 1);
    // The flood's sockets are still open on the client's side here, so the kept connections are
    // served beside it and not after it.
    for (size_t i = 0; i < kept.size(); ++i) {
        sendAll(kept[i], "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusOf(readReply(kept[i])), 200) << i;
    }
    int answered = 0;
    for (const int fd : flood) {
        // A refusal sent long before is still waiting in the socket's receive buffer, even if the
        // engine has since closed its end.
        answered += readAll(fd) == kCallerRefusal ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(answered, 300);
    for (const int fd : kept) close(fd);
    engine.stop();
    // The limit belongs to the whole process, so later tests would run under it if it were not put
    // back.
    setrlimit(RLIMIT_NOFILE, &saved);
    std::lock_guard<std::mutex> guard(lock_);
    // Two events (head, request) for each of the twenty requests of the kept connections.
    EXPECT_EQ(seen, std::vector<int32_t>(40, CALLER_ALLOWED));
}
