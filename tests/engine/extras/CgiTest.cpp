// CGI programs run by the real engine: the reply head relayed with the program's Status, the interpreter
// from cgi_interpreter or the "#!" line, the POST body on the program's input, the environment in its
// order and limits, the working directory, process group and descriptors of the child, and that every
// child is reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/extras/cgi.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/extras/ExtrasTestSupport.h"

using namespace enginetest;
using namespace extrastest;

namespace {

// Splits at "\n" and drops it. A last line without one still counts, while a closing "\n" adds no
// empty line: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets a fresh root and starts its own engine, after writing its scripts and adding to
// options(). Tests declare the engine as a local, so it is destroyed before root_.
class CgiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
        root_.mkdir("cgi");
    }

    // An empty interpreter leaves cgi_interpreter out of the settings altogether instead of
    // passing an empty value, so the script's "#!" line has to name the program.
    Options options(const std::string& interpreter = "") const {
        Options opts = {
            {"num_threads", "2"}, {"document_root", root_.path()}, {"cgi_extensions", ".cgi,.sh"}};
        if (!interpreter.empty()) opts.emplace_back("cgi_interpreter", interpreter);
        return opts;
    }

    TempDir root_;
};

TEST_F(CgiTest, StatusOfTheProgramComesBackWithReasonOkAndItsHeaders) {
    // No "#!" line: the configured interpreter runs it.
    root_.write("cgi/missing.cgi",
                "printf 'Status: 404\\r\\nX-Script: shell\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
                "printf 'not here'\n");
    Engine engine(options("/bin/sh"));
    const std::string reply = exchange(engine.port(), "GET /cgi/missing.cgi HTTP/1.1\r\n\r\n");
    // The whole reply is compared, so a header added by the engine would fail here. Status sets
    // the number in the first line and is relayed as a header as well, while the reason stays OK
    // even for 404.
    EXPECT_EQ(
        reply,
        "HTTP/1.1 404 OK\r\nStatus: 404\r\nX-Script: shell\r\nContent-Type: text/plain\r\n\r\nnot here");
}

TEST_F(CgiTest, HashBangLineNamesTheInterpreterAndTheBodyReachesTheProgram) {
    // The spaces after /bin/sh are deliberate: kept as part of the name, they would make the
    // system look for a program that doesn't exist.
    root_.write("cgi/echo.sh",
                "#!/bin/sh   \n"
                "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                "echo \"method=$REQUEST_METHOD length=$CONTENT_LENGTH type=$CONTENT_TYPE\"\n"
                "cat\n");
    Engine engine(options());
    // 17 + 3000 = 3017 bytes without a newline. The script's cat copies its input until that ends,
    // so the comparison below shows both that no byte is lost or added and that the program sees
    // the end of the body.
    const std::string body = "name=value&other=" + std::string(3000, 'x');
    const std::string reply =
        exchange(engine.port(),
                 "POST /cgi/echo.sh HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(reply), "method=POST length=" + std::to_string(body.size()) +
                                 " type=application/x-www-form-urlencoded\n" + body);
}

TEST_F(CgiTest, EnvironmentInItsOrder) {
    // The environment exactly as the program was given it (a shell's own "env" reorders it).
    root_.write(
        "cgi/env.cgi",
        "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\ntr '\\0' '\\n' < /proc/$$/environ\n");
    Options opts = options();
    opts.emplace_back("cgi_environment", "EXTRA_ONE=1,EXTRA_TWO=2");
    opts.emplace_back("authentication_domain", "cgi.test");
    Engine engine(opts);
    const std::string reply = exchange(
        engine.port(),
        "GET /cgi/env.cgi?a=1&b=2 HTTP/1.1\r\nX-Custom-Header: custom\r\nProxy: http://evil\r\n\r\n");
    std::vector<std::string> names;
    // The added "\n" lets the first variable be found as "\n" + line + "\n" like the others. The
    // newlines on both sides also keep a longer name or value from matching by accident.
    const std::string all = "\n" + bodyOf(reply);
    // Cuts at the first "=", so "QUERY_STRING=a=1&b=2" gives QUERY_STRING.
    for (const std::string& line : linesOf(bodyOf(reply))) names.push_back(line.substr(0, line.find('=')));
    const std::vector<std::string> expected = {
        "SERVER_NAME",     "SERVER_ROOT",     "DOCUMENT_ROOT", "GATEWAY_INTERFACE",
        "SERVER_PROTOCOL", "REDIRECT_STATUS", "SERVER_PORT",   "REQUEST_METHOD",
        "REMOTE_ADDR",     "REMOTE_PORT",     "REQUEST_URI",   "SCRIPT_NAME",
        "SCRIPT_FILENAME", "PATH_TRANSLATED", "HTTPS",         "QUERY_STRING"};
    // Has to end the test when it fails: the next line builds a range of expected.size() names and
    // would otherwise run past the end.
    ASSERT_GE(names.size(), expected.size()) << all;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + expected.size()), expected) << all;
    // These are looked up by content, not position. The query is split off: REQUEST_URI stops
    // before the "?" and QUERY_STRING carries the rest.
    for (const std::string& line :
         {std::string("SERVER_NAME=cgi.test"), "DOCUMENT_ROOT=" + root_.path(),
          std::string("GATEWAY_INTERFACE=CGI/1.1"), "SERVER_PORT=" + std::to_string(engine.port()),
          std::string("REMOTE_ADDR=127.0.0.1"), std::string("REQUEST_URI=/cgi/env.cgi"),
          std::string("SCRIPT_NAME=/cgi/env.cgi"), "SCRIPT_FILENAME=" + root_.path() + "/cgi/env.cgi",
          std::string("HTTPS=off"), std::string("QUERY_STRING=a=1&b=2"),
          std::string("HTTP_X_CUSTOM_HEADER=custom")}) {
        EXPECT_NE(all.find("\n" + line + "\n"), std::string::npos) << line << "\n" << all;
    }
    // By the usual naming, the request's Proxy field would become HTTP_PROXY, which many HTTP
    // clients read as their proxy setting; a client could then redirect the program's own
    // requests.
    EXPECT_EQ(all.find("HTTP_PROXY"), std::string::npos) << all;
    ASSERT_GE(names.size(), 2u);
    // The configured variables come after those made from request headers, in the order they were
    // configured.
    EXPECT_EQ(names[names.size() - 2], "EXTRA_ONE");
    EXPECT_EQ(names.back(), "EXTRA_TWO");
}

TEST(CgiEnvironment, StopsAt62VariablesAndAtTheSizeOfTheBlock) {
    cgi_environment env{};
    // Eight of the 70 calls find the table full and must change nothing; the last one kept is V61,
    // at index 61.
    for (int i = 0; i < 70; ++i) cgi_env_add(&env, "V%d=%d", i, i);
    EXPECT_EQ(env.nvars, 62);
    EXPECT_STREQ(env.vars[61], "V61=61");

    cgi_environment big{};
    const std::string value(1000, 'v');
    // "B0=" and 1000 letters make 1003 bytes, 1004 with the closing zero byte, so four variables
    // take 4016.
    for (int i = 0; i < 5; ++i) cgi_env_add(&big, "B%d=%s", i, value.c_str());
    EXPECT_EQ(big.nvars, 4);  // a fifth 1003-byte variable would not leave 2 bytes free
    // The variable that didn't fit must leave the block as it was, or this short one would have no
    // valid place to go.
    cgi_env_add(&big, "SMALL=1");
    EXPECT_EQ(big.nvars, 5);  // what fits still goes in
    EXPECT_LE(big.len, CGI_ENVIRONMENT_SIZE - 2);
}

TEST_F(CgiTest, ChildStartsInItsDirectoryInItsOwnGroupWithOnlyItsStandardDescriptors) {
    // A descriptor of the server without close-on-exec must still not reach the program.
    const int leaked = open("/dev/null", O_RDONLY);
    // With -1 the script would look for a descriptor that can't exist and print "closed" without
    // having tested anything.
    ASSERT_GE(leaked, 0);
    root_.write("cgi/child.cgi",
                "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                "echo \"dir=$(pwd)\"\n"
                "echo \"group=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\n"
                "if [ -e /proc/$$/fd/$LEAK_FD ]; then echo leaked; else echo closed; fi\n"
                "if [ -e /proc/$$/fd/2 ]; then echo \"stderr=$(readlink /proc/$$/fd/2)\"; fi\n");
    Options opts = options();
    // Tells the script which descriptor number to look up in its own /proc entry.
    opts.emplace_back("cgi_environment", "LEAK_FD=" + std::to_string(leaked));
    Engine engine(opts);
    const std::vector<std::string> lines =
        linesOf(bodyOf(exchange(engine.port(), "GET /cgi/child.cgi HTTP/1.1\r\n\r\n")));
    // Closed before the assertions, since a failing ASSERT returns from the test at once.
    close(leaked);
    // The fourth line is printed if descriptor 2 is open, so the count also checks that the
    // program has a standard error.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "dir=" + root_.path() + "/cgi");
    const std::string pid = lines[1].substr(lines[1].find("pid=") + 4);
    // Field 5 of /proc/<pid>/stat is the process group; equal to the pid, it shows the program
    // leads a group of its own.
    EXPECT_EQ(lines[1], "group=" + pid + " pid=" + pid);
    EXPECT_EQ(lines[2], "closed");
    EXPECT_EQ(lines[3], "stderr=/dev/null");
}

TEST_F(CgiTest, EveryChildIsReapedAndItsGroupEnded) {
    // The script closes its output and then waits for the sleep, so it is still running when its
    // reply is complete and has to be ended by the engine. The sleep writes to /dev/null so as not
    // to hold the reply's pipe open.
    root_.write("cgi/bg.cgi",
                "#!/bin/sh\nsleep 30 >/dev/null &\nprintf 'Content-Type: text/plain\\r\\nContent-Length: "
                "6\\r\\n\\r\\n'\n"
                "printf '%6d' $!\nexec >&-\nwait\n");
    root_.write("cgi/bad.cgi", "#!/bin/sh\necho 'no head here'\n");
    Engine engine(options());
    const std::string reply = exchange(engine.port(), "GET /cgi/bg.cgi HTTP/1.1\r\n\r\n");
    // The pid is padded on the left to fill the six announced bytes; atoi skips the spaces and
    // gives 0 for an empty body, which the next line catches.
    const pid_t background = std::atoi(bodyOf(reply).c_str());
    ASSERT_GT(background, 0) << reply;
    const std::string bad = exchange(engine.port(), "GET /cgi/bad.cgi HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(bad), 500);
    EXPECT_EQ(bodyOf(bad),
              "Error 500: Internal Server Error\nCGI program sent malformed HTTP headers: [no head here\n]");
    engine.stop();
    // Our children were all collected; the background job of the first program is gone (or a zombie
    // waiting for the system to collect it).
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means no child is left at all. A child still running would have made waitpid return
    // 0, an uncollected one its pid.
    EXPECT_EQ(errno, ECHILD);
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string pidField, command, state;
    // If the file is gone, the read fails and there is nothing left to check. The job was the
    // script's child, not ours, so waitpid above couldn't report it.
    if (stat >> pidField >> command >> state) {
        EXPECT_EQ(state, "Z");
    }
}

TEST_F(CgiTest, ProgramThatCannotStartIsLogged) {
    root_.write("cgi/plain.cgi",
                "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n");  // no "#!", not executable
    Engine engine(options());
    const std::string reply = exchange(engine.port(), "GET /cgi/plain.cgi HTTP/1.1\r\n\r\n");
    // The client gets no error page, just an ended connection, so the log is where the cause
    // shows.
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(logContains("spawn_process: CreateProcess(" + root_.path() + "/cgi/plain.cgi): "));
}

}  // namespace
