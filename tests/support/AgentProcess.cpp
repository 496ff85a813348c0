// The agent program as a child process, and HTTP clients running as other users. Everything a child
// needs (argument vectors, texts) is made before fork; the child only switches user, moves descriptors,
// changes folder and execs, or talks on a socket with stack buffers.
#include "tests/support/AgentProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"

namespace testsupport {
namespace {

// In a child: give up root for the user, groups first (setgid is refused once the uid is not 0).
bool switchUser(UserIds user) {
    // The saved ids are set along with the real and effective ones; a saved uid left at 0 would
    // let the child take root back. The chain stops at the first refusal.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
           ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// Reads until end of file or an error, so it blocks as long as some process still holds the write
// end open.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(count));
    return text;
}

const std::string kServing = "Serving http://127.0.0.1:";

}  // namespace

const char* agentProgram() {
    return PSERVER_TEST_AGENT_PROGRAM;
}

const char* pluginModule() {
    return PSERVER_TEST_PLUGIN_MODULE;
}

UserIds nobody() {
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? UserIds{entry->pw_uid, entry->pw_gid} : UserIds{65534, 65534};
}

AgentProcess::AgentProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options) {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char* folder = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2], err[2] = {-1, -1};
    const bool errorsToFile = !options.errorFile.empty();
    if (::pipe2(out, O_CLOEXEC) != 0 ||
        (options.captureErrors && !errorsToFile && ::pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    if (errorsToFile) {
        err[1] = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err[1] < 0) throw std::runtime_error("cannot open " + options.errorFile.string());
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
        if (options.runAs && !switchUser(*options.runAs)) ::_exit(126);
        if (folder != nullptr && ::chdir(folder) != 0) ::_exit(126);
        if (options.environment) {
            ::execve(argv[0], argv.data(), envp.data());
        } else {
            ::execv(argv[0], argv.data());
        }
        ::_exit(127);
    }
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

AgentProcess::~AgentProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
}

std::optional<std::string> AgentProcess::readOutputLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is looked at before the clock, so a complete line is returned even when
        // the limit has run out. If one read brings "a\nb\nc", this call returns "a", the next
        // returns "b" without reading, and "c" stays in buffer_ until its line feed arrives.
        if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            transcript_ += line + "\n";
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{stdout_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        // An interrupted poll starts over with the time that is left, not with the full limit.
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t count = ::read(stdout_, buffer, sizeof buffer);
        // At end of file an unterminated last line is not returned; it stays in buffer_ for
        // remainingOutput.
        if (count <= 0) return std::nullopt;
        buffer_.append(buffer, static_cast<size_t>(count));
    }
}

int AgentProcess::waitForServingPort(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        // All lines share one deadline, each getting only what the earlier ones left. Lines that
        // do not match are used up here but stay readable through outputSoFar.
        const std::optional<std::string> line = readOutputLine(left);
        if (!line) return 0;
        const size_t at = line->find(kServing);
        if (at != std::string::npos && line->ends_with("/"))
            return std::atoi(line->c_str() + at + kServing.size());
    }
}

void AgentProcess::signal(int number) {
    // Once the child is reaped the kernel may give its pid to another process, so a reaped pid
    // must not be signalled.
    if (!reaped_ && pid_ > 0) ::kill(pid_, number);
}

int AgentProcess::waitForExit(std::chrono::milliseconds limit) {
    if (reaped_ || pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The status can be collected only once, hence reaped_. Every later call of waitForExit or
        // stop gives -1.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // On a timeout the program is left running and unreaped, so the caller may wait again or call
    // stop.
    return -1;
}

int AgentProcess::stop(std::chrono::milliseconds limit) {
    if (reaped_ || pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Zero means the child still runs. After the SIGKILL the wait can block without a limit of its
    // own, since that signal cannot be ignored.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    reaped_ = true;
    // This is the raw wait status, unlike the exit code of waitForExit: exit code 0 gives 0, but
    // exit code 1 gives 256 on Linux. Take it apart with WIFEXITED and WEXITSTATUS.
    return status;
}

bool AgentProcess::running() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    // The status is dropped here, so a test that needs the exit code must call waitForExit before
    // running can notice the end.
    reaped_ = true;
    return false;
}

std::string AgentProcess::errorOutput() {
    return stderr_ >= 0 ? drain(stderr_) : std::string();
}

std::string AgentProcess::remainingOutput() {
    // Text that readOutputLine had read but not returned comes first, which keeps the order of the
    // output. None of it is added to the transcript.
    return std::exchange(buffer_, std::string()) + drain(stdout_);
}

namespace {

std::vector<std::string> pluginAgentArguments(const TemporaryFolder& folder,
                                              const std::filesystem::path& documentRoot,
                                              const PluginAgent::Options& options) {
    const std::filesystem::path config =
        options.configDirectory.empty() ? folder.path() / "config" : options.configDirectory;
    const std::filesystem::path log = folder.path() / "log";
    const std::filesystem::path run = folder.path() / "run";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(log);
    std::filesystem::create_directories(run);
    if (options.runAs) {
        // The agent's user has to reach its folders below this process's private one.
        std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
        for (const auto& directory : {config, log, run}) {
            if (::chown(directory.c_str(), options.runAs->uid, options.runAs->gid) != 0)
                throw std::runtime_error("chown failed");
        }
    }
    std::vector<std::string> arguments = {
        "--config-dir",  config.string(),
        "--log-dir",     log.string(),
        "--runtime-dir", run.string(),
        "--plugin",      pluginModule(),
        "--set",         "PServer/DocumentRoot=" + documentRoot.string() + "/"};
    for (const std::string& setting : options.settings) {
        arguments.push_back("--set");
        arguments.push_back(setting);
    }
    if (!options.sampleService) {
        arguments.push_back("--no-sample-service");
    } else {
        arguments.push_back("--update-service");
        arguments.push_back(options.updateService);
    }
    return arguments;
}

AgentProcess::Options pluginAgentProcessOptions(const PluginAgent::Options& options,
                                                const std::filesystem::path& errorFile) {
    AgentProcess::Options processOptions;
    processOptions.runAs = options.runAs;
    processOptions.captureErrors = false;
    if (options.errorsToFile) processOptions.errorFile = errorFile;
    return processOptions;
}

}  // namespace

PluginAgent::PluginAgent(const std::filesystem::path& documentRoot, const Options& options)
    : process_(agentProgram(), pluginAgentArguments(folder_, documentRoot, options),
               pluginAgentProcessOptions(options, errorFile())) {
    port_ = process_.waitForServingPort();
}

std::string PluginAgent::output() const {
    return "standard output:\n" + process_.outputSoFar() + readAllFiles(logDirectory());
}

std::string httpExchangeAs(UserIds user, int port, const std::string& request, ClientSocket socket) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The switch comes before the connect, so the socket belongs to the given user. Failures
        // travel through the same pipe as an answer, without the terminating null.
        if (!switchUser(user)) {
            static const char kNoSwitch[] = "<no switch>";
            (void)!::write(pipeFds[1], kNoSwitch, sizeof kNoSwitch - 1);
            ::_exit(1);
        }
        const int fd = socket == ClientSocket::MappedIpv6 ? loopback::connectMappedIpv6(port)
                                                          : loopback::connectLoopback(port);
        if (fd < 0) {
            static const char kNoConnection[] = "<no connection>";
            (void)!::write(pipeFds[1], kNoConnection, sizeof kNoConnection - 1);
            ::_exit(1);
        }
        loopback::sendAll(fd, request);
        char buffer[4096];
        for (;;) {
            pollfd waiting{fd, POLLIN, 0};
            // The 5 seconds apply to each wait, not to the whole answer. When they pass, the bytes
            // already copied still reach the caller, so an answer can be partial.
            if (::poll(&waiting, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            (void)!::write(pipeFds[1], buffer, static_cast<size_t>(n));
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The pipe is read before the child is waited for: an answer larger than the pipe's buffer
    // would otherwise block the child in write and the parent in waitpid.
    const std::string answer = readUntilClosed(pipeFds[0], 10000ms);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

namespace {

int64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// One int written whole on a pipe, waited for at most `limit`; false when none came.
bool readIntWithin(int fd, int* value, std::chrono::milliseconds limit) {
    pollfd waiting{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && ::read(fd, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
}

// In the child: whether the connection holds exactly the answer, then its end, without waiting.
bool answeredAndEnded(int fd, const char* answer, size_t length) {
    char buffer[1024];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer + have, sizeof buffer - have, MSG_DONTWAIT);
        if (n == 0) return have == length && std::memcmp(buffer, answer, length) == 0;
        if (n < 0) return false;
        have += static_cast<size_t>(n);
        if (have == sizeof buffer) return false;
    }
}

}  // namespace

SilentConnectionsAs::SilentConnectionsAs(UserIds user, int port, int count, std::chrono::milliseconds limit,
                                         const std::string& answer)
    : fds_(static_cast<size_t>(std::max(count, 0)), -1), answer_(answer) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return;
    }
    // Everything the child touches (the descriptor table, the answer) is made before the fork.
    int* fds = fds_.data();
    const char* expected = answer_.data();
    const size_t expectedLength = answer_.size();
    const int64_t giveUp = monotonicMs() + limit.count();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        int opened = -1;
        if (switchUser(user)) {
            opened = 0;
            for (int i = 0; i < count && monotonicMs() < giveUp; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) break;
                // Bounds a connect that finds the listen queue full.
                const timeval connectLimit{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    continue;
                }
                fds[i] = fd;
                ++opened;
            }
        }
        (void)!::write(up[1], &opened, sizeof opened);
        // Held until the parent lets go (a byte, or its end), five minutes at most.
        pollfd release{down[0], POLLIN, 0};
        while (::poll(&release, 1, 300000) < 0 && errno == EINTR) {
        }
        int answered = 0;
        for (int i = 0; i < count; ++i) {
            if (fds[i] >= 0 && answeredAndEnded(fds[i], expected, expectedLength)) ++answered;
        }
        (void)!::write(up[1], &answered, sizeof answered);
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
    if (pid_ < 0) {
        ::close(toChild_);
        ::close(fromChild_);
        toChild_ = fromChild_ = -1;
    }
}

int SilentConnectionsAs::waitOpened(std::chrono::milliseconds limit) {
    if (opened_ < 0 && fromChild_ >= 0 && !readIntWithin(fromChild_, &opened_, limit)) opened_ = -1;
    return opened_;
}

int SilentConnectionsAs::release() {
    if (released_ || toChild_ < 0) return -1;
    released_ = true;
    ::close(toChild_);
    toChild_ = -1;
    int answered = -1;
    // The child reports how many were opened first, when that was not read yet.
    if (opened_ < 0) waitOpened(60s);
    if (!readIntWithin(fromChild_, &answered, 30s)) answered = -1;
    return answered;
}

SilentConnectionsAs::~SilentConnectionsAs() {
    if (pid_ <= 0) return;
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    // A child that did not end within its bounds is ended here.
    for (int waited = 0; waited < 100; ++waited) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace testsupport
