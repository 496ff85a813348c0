// PUT and DELETE through the real engine with Digest credentials from put_delete_passwords_file: new and
// existing files, directories made along the path, ranged writes, removal, and writes that try to leave
// the document root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/extras/ExtrasTestSupport.h"

using namespace enginetest;
using namespace extrastest;

namespace {

// Checks what PUT and DELETE leave on disk: each test starts an engine from options(), sends
// requests through send() and compares the status with the files under the root. send() makes two
// round trips, because the credentials need the nonce from the 401 reply to the first. SetUp
// writes the password line with the same realm that options() names; if they differed, the hashes
// would not match and the second request would be refused too. fileText gives an empty string for
// a file it cannot open.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PutDeleteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
        // The password file is kept in a directory of its own, outside the one being served.
        files_.write("writers", passwordLine("writer", realm_, "w-pass"));
        root_.write("existing.txt", "0123456789");
    }

    Options options() const {
        return {{"num_threads", "2"},
                {"document_root", root_.path()},
                {"authentication_domain", realm_},
                {"put_delete_passwords_file", files_.path() + "/writers"}};
    }

    // Sends method uri with body, answering a fresh challenge with the writer's credentials.
    std::string send(int port, const std::string& method, const std::string& uri, const std::string& body,
                     const std::string& extra = "") {
        // The first request carries no credentials and no body. Expecting 401 here also proves,
        // for every path the tests use, that the write is refused without a login.
        const std::string challenge =
            roundTrip(port, method + " " + uri + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(statusOf(challenge), 401) << challenge;
        // Each nonce is used for one request, so the count stays at 00000001.
        const std::string authorization =
            digestAuthorization({"writer", realm_, "w-pass"}, method, uri, nonceOf(challenge), "00000001");
        // extra is placed directly before the blank line that ends the headers, so a caller's
        // header must bring its own \r\n.
        return roundTrip(port, method + " " + uri + " HTTP/1.1\r\nAuthorization: " + authorization +
                                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                                   "\r\n" + body);
    }

    const std::string realm_ = "write.realm";
    TempDir root_;
    TempDir files_;
};

TEST_F(PutDeleteTest, NewFileIs201ExistingIs200) {
    Engine engine(options());
    std::string reply = send(engine.port(), "PUT", "/made/on/the/way/new.txt", "fresh");
    EXPECT_EQ(reply, "HTTP/1.1 201 OK\r\n\r\n");
    EXPECT_EQ(fileText(root_.path() + "/made/on/the/way/new.txt"), "fresh");
    // The new text has 8 characters and the old one 10, so the comparison below would show a
    // leftover "89" if the file were not cut short.
    reply = send(engine.port(), "PUT", "/existing.txt", "replaced");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(fileText(root_.path() + "/existing.txt"), "replaced");
}

TEST_F(PutDeleteTest, TrailingSeparatorMakesOnlyDirectories) {
    Engine engine(options());
    EXPECT_EQ(send(engine.port(), "PUT", "/a/b/", ""), "HTTP/1.1 201 OK\r\n\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() + "/a/b"));
}

TEST_F(PutDeleteTest, ContentRangeWritesAtItsOffsetAndKeepsTheRest) {
    Engine engine(options());
    // Bytes 3 and 4 are replaced: "012", then "ab", then "56789". Unlike a plain PUT, the file
    // keeps its length of 10.
    const std::string reply =
        send(engine.port(), "PUT", "/existing.txt", "ab", "Content-Range: bytes=3-4\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 206 OK\r\n\r\n");
    EXPECT_EQ(fileText(root_.path() + "/existing.txt"), "012ab56789");
}

TEST_F(PutDeleteTest, DeleteRemovesTheFile) {
    Engine engine(options());
    const std::string reply = send(engine.port(), "DELETE", "/existing.txt", "");
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply), "Error 200: OK\n");
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/existing.txt"));
    // The login succeeds again, but there is no file left to remove, which is reported as 500.
    EXPECT_EQ(statusOf(send(engine.port(), "DELETE", "/existing.txt", "")), 500);
}

TEST_F(PutDeleteTest, WithoutThePasswordFileNothingIsWritten) {
    Options opts = options();
    // Drops put_delete_passwords_file, which must therefore stay the last entry of options().
    opts.pop_back();
    Engine engine(opts);
    const std::string reply = roundTrip(engine.port(), "PUT /x.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(statusOf(reply), 401);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/x.txt"));
}

TEST_F(PutDeleteTest, WritesNeverLeaveTheDocumentRoot) {
    TempDir outside;
    // The link lies inside the root but leads out of it, so a check of the path's text alone would
    // let it pass.
    std::filesystem::create_symlink(outside.path(), root_.path() + "/out");
    outside.write("keep.txt", "kept");
    Engine engine(options());
    EXPECT_EQ(statusOf(send(engine.port(), "PUT", "/out/evil.txt", "x")), 404);
    // The missing directory matters here: creating directories along the path must not follow the
    // link either.
    EXPECT_EQ(statusOf(send(engine.port(), "PUT", "/out/new/evil.txt", "x")), 404);
    EXPECT_EQ(statusOf(send(engine.port(), "DELETE", "/out/keep.txt", "")), 404);
    EXPECT_FALSE(std::filesystem::exists(outside.path() + "/evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside.path() + "/new"));
    EXPECT_TRUE(std::filesystem::exists(outside.path() + "/keep.txt"));
    // ".." segments are dropped before mapping, so this lands inside the root.
    EXPECT_EQ(statusOf(send(engine.port(), "PUT", "/../escaped.txt", "x")), 201);
    EXPECT_TRUE(std::filesystem::exists(root_.path() + "/escaped.txt"));
}

}  // namespace
