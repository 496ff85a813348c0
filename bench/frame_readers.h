// The client end shared by the event-delivery programs: server frames (RFC 6455, unmasked) parsed out
// of a socket's bytes as they come, and the readers that date each frame on arrival against the time
// its sequence number was sent. Several reader threads, each with its share of the sockets: one thread
// reading a thousand sockets in turn would date a frame by when its turn came, not by when it arrived.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace benchframes {

using Clock = std::chrono::steady_clock;

inline int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One client socket and the bytes of it not yet taken as frames.
struct FrameStream {
    int fd = -1;
    std::string buffer;

    bool readMore() {
        char chunk[4096];
        const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(count));
        return true;
    }

    // Takes every whole frame from the buffer; payloads of text frames go to texts, their whole sizes
    // (head and payload) to sizes when given.
    void takeFrames(std::vector<std::string>& texts, std::vector<size_t>* sizes = nullptr) {
        size_t at = 0;
        for (;;) {
            if (buffer.size() - at < 2) break;
            const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data() + at);
            uint64_t length = bytes[1] & 0x7f;
            size_t head = 2;
            if (length == 126) {
                if (buffer.size() - at < 4) break;
                length = (uint64_t{bytes[2]} << 8) | bytes[3];
                head = 4;
            } else if (length == 127) {
                if (buffer.size() - at < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
                head = 10;
            }
            if (buffer.size() - at < head + length) break;
            if ((bytes[0] & 0x0f) == 1) {
                texts.emplace_back(buffer.data() + at + head, length);
                if (sizes != nullptr) sizes->push_back(head + length);
            }
            at += head + length;
        }
        buffer.erase(0, at);
    }
};

// The sequence number a frame carries as "seq":"N"; -1 when it has none.
inline long seqOf(const std::string& text) {
    static const char key[] = "\"seq\":\"";
    const size_t found = text.find(key);
    if (found == std::string::npos) return -1;
    return std::strtol(text.c_str() + found + sizeof key - 1, nullptr, 10);
}

struct Arrivals {
    std::vector<double> micros;  // sent to arrival, one per frame
    long received = 0;
};

// Reads every stream until each has carried `total` numbered frames or the deadline passes; each frame is
// dated against sentAt[seq].
inline Arrivals readArrivals(std::vector<FrameStream>& streams, long total,
                             const std::vector<std::atomic<int64_t>>& sentAt, Clock::time_point deadline) {
    const int readers = std::min<int>(static_cast<int>(streams.size()), 8);
    std::vector<Arrivals> parts(static_cast<size_t>(readers));
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            std::vector<size_t> mine;
            std::vector<pollfd> polls;
            for (size_t i = static_cast<size_t>(r); i < streams.size(); i += static_cast<size_t>(readers)) {
                mine.push_back(i);
                polls.push_back({streams[i].fd, POLLIN, 0});
            }
            const long expected = total * static_cast<long>(mine.size());
            Arrivals& part = parts[static_cast<size_t>(r)];
            std::vector<std::string> frames;
            while (part.received < expected && Clock::now() < deadline) {
                if (poll(polls.data(), polls.size(), 50) <= 0) continue;
                const int64_t arrived = nowNanos();
                for (size_t k = 0; k < polls.size(); ++k) {
                    if ((polls[k].revents & POLLIN) == 0) continue;
                    FrameStream& stream = streams[mine[k]];
                    if (!stream.readMore()) {
                        polls[k].fd = -1;
                        continue;
                    }
                    stream.takeFrames(frames);
                    for (const auto& text : frames) {
                        const long seq = seqOf(text);
                        if (seq < 0 || seq >= total) continue;
                        const int64_t sent = sentAt[static_cast<size_t>(seq)].load();
                        part.micros.push_back(static_cast<double>(arrived - sent) / 1000.0);
                        ++part.received;
                    }
                    frames.clear();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Arrivals all;
    for (const Arrivals& part : parts) {
        all.micros.insert(all.micros.end(), part.micros.begin(), part.micros.end());
        all.received += part.received;
    }
    return all;
}

inline double percentile(std::vector<double>& values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace benchframes
