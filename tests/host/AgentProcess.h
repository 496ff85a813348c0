// Runs pserver-agent as a child process with its standard output and error on pipes, for tests that
// check what the program prints, how it exits, and what it serves meanwhile.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace agenttest {

constexpr auto kTimeout = std::chrono::seconds(10);

// One run of the agent program with its standard output and error on pipes.
class AgentProcess {
  public:
    // workingDirectory: where the program starts; empty for this process's own.
    explicit AgentProcess(const std::vector<std::string>& arguments,
                          const std::string& workingDirectory = "") {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        if (!workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        std::vector<std::string> all{AGENT_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int result = posix_spawn(&pid_, AGENT_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
        if (result != 0) throw std::runtime_error("posix_spawn failed");
    }

    ~AgentProcess() {
        if (!exitCode_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }

    // The next line of standard output, or nothing when none comes in time.
    std::optional<std::string> readOutputLine() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (true) {
            if (auto newline = outputBuffer_.find('\n'); newline != std::string::npos) {
                std::string line = outputBuffer_.substr(0, newline);
                outputBuffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{stdout_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[512];
            const ssize_t count = ::read(stdout_, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            outputBuffer_.append(buffer, static_cast<size_t>(count));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit code, or -1 when the program did not exit in time (or died from a signal).
    int waitForExit() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return *exitCode_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Everything the program wrote to standard error; call after it exited.
    std::string errorOutput() { return drain(stderr_); }
    std::string remainingOutput() { return outputBuffer_ + drain(stdout_); }

  private:
    static std::string drain(int fd) {
        std::string text;
        char buffer[512];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(count));
        return text;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string outputBuffer_;
    std::optional<int> exitCode_;
};

// The whole reply to one HTTP/1.0 GET on 127.0.0.1 (the server closes the connection after it).
inline std::string httpGet(int port, const std::string& path, const std::string& headers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t count;
            while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, static_cast<size_t>(count));
        }
    }
    ::close(fd);
    return reply;
}

inline bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace agenttest
