// The round trip of a ping on a web socket served by the web socket loop, plain beside TLS: one engine
// with a plain and a TLS port ("s", the certificate given as the first argument), each request served as
// a web socket through a manager with a listener that does nothing, and a client per port that pings
// and waits for the pong, in alternating rounds. Prints the median and p99 of each and their ratio.
// Loopback only; every loop is bounded by its count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "websocket/Socket.h"
#include "websocket/WebSocketListener.h"
#include "websocket/WebSocketManager.h"
#include "websocket/WebSocketMessenger.h"

namespace {

// Measures how long a web socket ping takes to come back over loopback, with and without TLS,
// through the same server. main registers the listener factory, starts the engine on two ports and
// opens one Client on each; handleRequest turns an upgrade request into a Socket and hands it to
// the shared manager. Client hides whether bytes go through OpenSSL or straight to the socket, so
// roundTrips times both with the same code. Samples collect in one vector per port, and percentile
// reduces them at the end. A failed connection, upgrade or ping ends the run with status 1 and no
// figures.
WebSocketManager manager;

class QuietListener : public WebSocketListener {
  public:
    QuietListener() : WebSocketListener(false) {}
};

class QuietFactory : public WebSocketListenerFactory {
  public:
    std::shared_ptr<WebSocketListener> create(const std::string&) override {
        return std::make_shared<QuietListener>();
    }
};

// A blocking client over a plain socket or its TLS stream.
class Client {
  public:
    Client(int port, SSL_CTX* tls) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An early return leaves ok_ false, which main checks before it upgrades; the destructor
        // still releases what was opened by then.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const int one = 1;
        // Without this, Nagle's algorithm could hold a small frame back while earlier data is
        // unacknowledged, and that wait would enter the figures.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{3, 0};
        // A read that gets nothing for three seconds fails, so a missing pong ends the run through
        // readExactly instead of hanging it.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) return;
        }
        ok_ = true;
    }
    ~Client() {
        // SSL_set_fd does not pass ownership of the descriptor, so SSL_free leaves it open and the
        // close below is still needed.
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    bool write(const std::string& bytes) {
        size_t sent = 0;
        // send may take only part of the bytes, so the loop goes on from sent until the whole
        // string is out.
        while (sent < bytes.size()) {
            const int n = ssl_ != nullptr
                              ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                              : static_cast<int>(send(fd_, bytes.data() + sent, bytes.size() - sent, 0));
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool readExactly(char* out, size_t count) {
        size_t have = 0;
        while (have < count) {
            const int n = ssl_ != nullptr ? SSL_read(ssl_, out + have, static_cast<int>(count - have))
                                          : static_cast<int>(recv(fd_, out + have, count - have, 0));
            // Zero or less covers a closed peer, the receive time-out and a TLS error alike.
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }
    bool upgrade() {
        if (!write(
                "GET /quiet.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
            return false;
        std::string head;
        char byte;
        // The head is read one byte at a time so that nothing after its blank line is swallowed:
        // the next readExactly has to start on a frame boundary.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
            if (!readExactly(&byte, 1)) return false;
            head.push_back(byte);
        }
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test for status 101.
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }

  private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// A masked ping with a 4-byte payload, and the pong it must bring back.
const std::string kPing = std::string("\x89\x84\x01\x02\x03\x04", 6) + std::string("\x71\x6b\x6d\x63", 4);
// The ping's payload is masked with the key 01 02 03 04: 0x71 ^ 0x01 is 'p', 0x6b ^ 0x02 is 'i',
// 0x6d ^ 0x03 is 'n' and 0x63 ^ 0x04 is 'g'. A server's frames are unmasked, so the pong is 2
// header bytes and 4 of payload, the 6 that roundTrips reads.
const std::string kPong = std::string("\x8A\x04", 2) + "ping";

bool roundTrips(Client& client, int count, std::vector<double>& micros) {
    char reply[6];
    for (int i = 0; i < count; ++i) {
        const auto began = std::chrono::steady_clock::now();
        if (!client.write(kPing) || !client.readExactly(reply, sizeof reply)) return false;
        // The clock is read before the reply is compared, so the check costs the sample nothing.
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
        if (std::string(reply, sizeof reply) != kPong) return false;
    }
    return true;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    // With 6000 samples, a share of 0.5 picks index 3000 and 0.99 picks 5940; the min keeps a
    // share of 1 on the last element.
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

// Every request is a web socket of the quiet listener, its frames as given (coding 0), with no time-out.
void* handleRequest(int32_t event, client_connection* connection, request_details* request) {
    static const char handled[] = "OK";
    if (event == EVENT_REQUEST_HEAD) return nullptr;
    if (event != EVENT_NEW_REQUEST || request == nullptr) return const_cast<char*>(handled);
    auto socket = std::make_shared<Socket>(0, connection, 0);
    socket->setRequest(request->raw_request, request->head_length, request->data_length);
    for (int i = 0; i < request->num_headers; ++i)
        socket->addHeader(request->http_headers[i].name, request->http_headers[i].value);
    socket->setOriginCheck(false, static_cast<uint16_t>(request->local_port));
    manager.handle("", request->uri != nullptr ? request->uri : "", socket, 0);
    return const_cast<char*>(handled);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CERTIFICATE_PEM PLAIN_PORT TLS_PORT [PINGS_PER_ROUND] [ROUNDS]\n",
                     argv[0]);
        return 2;
    }
    const int plainPort = std::atoi(argv[2]);
    const int tlsPort = std::atoi(argv[3]);
    const int pings = argc > 4 ? std::atoi(argv[4]) : 2000;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
    manager.registerFactory("quiet", std::make_shared<QuietFactory>());
    // Ports 8080 and 8443, for instance, give "8080,8443s".
    const std::string ports = std::to_string(plainPort) + "," + std::to_string(tlsPort) + "s";
    const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "4",
                             "ssl_certificate", argv[1],       nullptr};
    const server_callbacks callbacks{.request_handler = handleRequest};
    server_context* server = server_start(options, &callbacks);
    if (server == nullptr) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    int status = 0;
    {
        // Both clients live in this block, so their connections are closed before the TLS context
        // is freed and the engine stopped.
        Client plain(plainPort, nullptr), secure(tlsPort, tls);
        std::vector<double> plainMicros, tlsMicros;
        if (!plain.ok() || !secure.ok() || !plain.upgrade() || !secure.upgrade()) {
            std::fprintf(stderr, "no web socket opened\n");
            status = 1;
        } else {
            // A warm-up of each, then alternating rounds.
            std::vector<double> scrap;
            // The warm-up samples go to scrap and never reach the printed figures; the first
            // failure also keeps the rounds below from starting.
            bool fine = roundTrips(plain, 100, scrap) && roundTrips(secure, 100, scrap);
            for (int round = 0; fine && round < rounds; ++round) {
                fine = roundTrips(plain, pings, plainMicros) && roundTrips(secure, pings, tlsMicros);
            }
            if (!fine) {
                std::fprintf(stderr, "a ping was not answered\n");
                status = 1;
            } else {
                const double plainMedian = percentile(plainMicros, 0.5),
                             tlsMedian = percentile(tlsMicros, 0.5);
                std::printf("plain_ping_median_us %.1f\nplain_ping_p99_us %.1f\n", plainMedian,
                            percentile(plainMicros, 0.99));
                std::printf("tls_ping_median_us %.1f\ntls_ping_p99_us %.1f\n", tlsMedian,
                            percentile(tlsMicros, 0.99));
                std::printf("tls_to_plain_median_ratio %.2f\n", tlsMedian / plainMedian);
            }
        }
    }
    SSL_CTX_free(tls);
    WebSocketMessenger::getInstance().halt();
    server_stop(server);
    return status;
}
