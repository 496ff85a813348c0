// A load client that makes exactly one connection per request: each client thread connects to
// 127.0.0.1, sends one request, reads the reply to its end (its Content-Length, or the server's close
// when it has none), closes and starts again. wrk opens a second, unused connection after every reply
// that ends at the close, so it charges the server two connections for such a request; this client
// charges both kinds of reply alike. Bounded by time and by a request count per client.
//
//   bench_one_request_load PORT SECONDS CLIENTS MAX_PER_CLIENT METHOD PATH [HEADER ...] [--body TEXT]
//
// Prints "requests/s: R" and "errors: E" (connect failures, replies that are not 2xx or end early);
// exits 1 when any request failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LoadSettings {
    int port = 0;
    double seconds = 0;
    int clients = 0;
    long maxPerClient = 0;
    std::string request;
};

bool parseArguments(int argc, char** argv, LoadSettings* settings) {
    if (argc < 7) return false;
    settings->port = std::atoi(argv[1]);
    settings->seconds = std::atof(argv[2]);
    settings->clients = std::atoi(argv[3]);
    settings->maxPerClient = std::atol(argv[4]);
    if (settings->port <= 0 || settings->seconds <= 0 || settings->clients <= 0 ||
        settings->maxPerClient <= 0)
        return false;
    std::string head = std::string(argv[5]) + " " + argv[6] + " HTTP/1.1\r\n";
    std::string body;
    for (int i = 7; i < argc; ++i) {
        if (std::strcmp(argv[i], "--body") == 0 && i + 1 < argc) {
            body = argv[++i];
        } else {
            head += std::string(argv[i]) + "\r\n";
        }
    }
    if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    settings->request = head + "\r\n" + body;
    return true;
}

// The reply is complete once its head and Content-Length bytes of body are in; without a
// Content-Length only the server's close ends it.
bool replyComplete(const std::string& reply) {
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const size_t field = reply.find("\r\nContent-Length: ");
    if (field == std::string::npos || field > headEnd) return false;
    const long length = std::atol(reply.c_str() + field + 18);
    return static_cast<long>(reply.size() - headEnd - 4) >= length;
}

// One request on a new connection; true when a whole 2xx reply came back.
bool oneRequest(const sockaddr_in& server, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string reply;
    bool sent =
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    bool closedByServer = false;
    char buffer[16384];
    while (sent && !replyComplete(reply)) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            closedByServer = n == 0;
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const bool whole =
        replyComplete(reply) || (closedByServer && reply.find("\r\nContent-Length: ") == std::string::npos &&
                                 reply.find("\r\n\r\n") != std::string::npos);
    return whole && reply.compare(0, 10, "HTTP/1.1 2") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    LoadSettings settings;
    if (!parseArguments(argc, argv, &settings)) {
        std::fprintf(stderr,
                     "usage: %s PORT SECONDS CLIENTS MAX_PER_CLIENT METHOD PATH [HEADER ...] [--body TEXT]\n",
                     argv[0]);
        return 2;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(settings.port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::atomic<long> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < settings.clients; ++i) {
        clients.emplace_back([&] {
            for (long n = 0; n < settings.maxPerClient && !stop.load(std::memory_order_relaxed); ++n) {
                (oneRequest(server, settings.request) ? served : failed)
                    .fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
    stop = true;
    for (std::thread& client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("requests/s: %.0f\nerrors: %ld\n", static_cast<double>(served.load()) / elapsed,
                failed.load());
    return failed.load() == 0 ? 0 : 1;
}
