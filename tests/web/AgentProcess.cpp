// The agent program as a child process, and HTTP clients running as other users. Children are made
// with fork; a client child uses only system calls and stack buffers, as the parent may have threads.
#include "AgentProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "HttpTestClient.h"

namespace webtest {
namespace {

// Runs the agent for a test from start to clean-up. The constructor makes a temporary work folder,
// builds the argument list, forks, and reads the child's standard output until the port is known
// or the wait ends. That text stays in output_, which output() joins with the log file. stop()
// ends and reaps the child, and the destructor calls it before closing the pipe and deleting the
// folder. httpExchangeAs() stands apart from the class: it forks a client that changes user, talks
// to the port and passes the raw answer back through a pipe.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(10);

std::filesystem::path makeWorkDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "h4-agent-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

bool switchUser(UserIds user) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The first failing step ends the chain and gives false.
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

}  // namespace

AgentProcess::AgentProcess(const std::filesystem::path& documentRoot,
                           const std::vector<std::string>& settings, std::optional<UserIds> runAs)
    : workDirectory_(makeWorkDirectory()) {
    const std::filesystem::path configDirectory = workDirectory_ / "config";
    const std::filesystem::path logDirectory = workDirectory_ / "log";
    std::filesystem::create_directories(configDirectory);
    std::filesystem::create_directories(logDirectory);
    if (runAs) {
        // mkdtemp creates the folder with mode 0700, so another user could not even reach the two
        // folders inside it.
        std::filesystem::permissions(workDirectory_, std::filesystem::perms(0755));
        for (const auto& directory : {configDirectory, logDirectory}) {
            if (::chown(directory.c_str(), runAs->uid, runAs->gid) != 0)
                throw std::runtime_error("chown failed");
        }
    }

    std::vector<std::string> arguments = {PSERVER_AGENT_PROGRAM,
                                          "--config-dir",
                                          configDirectory.string(),
                                          "--log-dir",
                                          logDirectory.string(),
                                          "--plugin",
                                          PSERVER_PLUGIN_MODULE,
                                          "--set",
                                          "PServer/DocumentRoot=" + documentRoot.string() + "/"};
    for (const std::string& setting : settings) {
        arguments.push_back("--set");
        arguments.push_back(setting);
    }
    std::vector<char*> argv;
    // argv only points into the strings of arguments, so that vector must be complete before this
    // loop and stay unchanged until execv. Building it before the fork also keeps allocation out
    // of the child.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the agent. The copy dup2 makes as standard output
    // does not carry the flag, so that one survives execv.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        // Exit code 126 tells a failed user switch from 127, a failed execv. Either exit closes
        // the pipe, so the parent's read loop ends early with port_ still 0.
        if (runAs && !switchUser(*runAs)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];

    const std::string marker = "Serving http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t at = output_.find(marker);
        // A read may end in the middle of the line. Waiting for "/\n" after the marker prevents
        // "35600/" from being taken as 356 when only those digits have arrived; atoi then stops at
        // the slash.
        if (at != std::string::npos && output_.find("/\n", at) != std::string::npos) {
            port_ = std::atoi(output_.c_str() + at + marker.size());
            break;
        }
        pollfd waiting{stdoutFd_, POLLIN, 0};
        // The short 100 ms poll brings control back to the deadline test even when the agent
        // prints nothing.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        output_.append(buffer, static_cast<size_t>(n));
    }
}

std::string AgentProcess::output() const {
    std::ifstream log(workDirectory_ / "log" / "agent.log");
    std::ostringstream text;
    // With a missing or empty log the insertion adds nothing, and the text gathered before it is
    // still returned.
    text << "standard output:\n" << output_ << "agent.log:\n" << log.rdbuf();
    return text.str();
}

int AgentProcess::stop() {
    // Covers a failed fork and a second call. Without it, kill with pid -1 would signal every
    // process the caller may signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it is reaped,
    // which ends the loop with status filled in.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // Drops the status of the forced kill, so callers see -1 instead of a normal end.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
}

AgentProcess::~AgentProcess() {
    // The agent has to be gone before its folder is removed, or it could still be writing there.
    // The error_code overload keeps remove_all from throwing file system errors out of the
    // destructor.
    stop();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    std::error_code ignored;
    std::filesystem::remove_all(workDirectory_, ignored);
}

std::string httpExchangeAs(UserIds user, int port, const std::string& request) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The switch comes before the connection, so the socket is created under the chosen user's
        // ids.
        if (!switchUser(user)) {
            static const char kNoSwitch[] = "<no switch>";
            (void)!::write(pipeFds[1], kNoSwitch, sizeof kNoSwitch - 1);
            ::_exit(1);
        }
        const int fd = connectLoopback(port);
        if (fd < 0) {
            static const char kNoConnection[] = "<no connection>";
            (void)!::write(pipeFds[1], kNoConnection, sizeof kNoConnection - 1);
            ::_exit(1);
        }
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
            // a SIGPIPE that would end the child. Whatever the server had already answered is
            // still read below.
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buffer[4096];
        for (;;) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            (void)!::write(pipeFds[1], buffer, static_cast<size_t>(n));
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The end of the answer shows only because the parent has closed its own write end. Reading
    // comes before waitpid since a child with an answer larger than the pipe's buffer would block
    // in write and not exit.
    const std::string answer = readUntilClosed(pipeFds[0], std::chrono::milliseconds(10000));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

}  // namespace webtest
