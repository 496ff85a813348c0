// Server-side includes through the real engine: the three include forms, nesting stopped at level 10,
// exec, plain comments and other tags passed through, the tag size limit, and includes that try to
// leave the document root.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/extras/ExtrasTestSupport.h"

using namespace enginetest;
using namespace extrastest;

namespace {

// Serves small pages from a temporary root and compares the expanded text with the expected one.
// body() starts an engine for each call, fetches the page and checks the header block, so the
// tests look only at the expansion and, for tags that fail, at the log. Pages have to be written
// before body() is called. outside_ holds a file beyond the root whose text must not turn up in a
// page.
class SsiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
        root_.mkdir("inc");
        root_.write("inc/part.txt", "[part]");
        // The sibling is named relative to this file's own directory, not the root or the
        // including page, so it expands to {sib}.
        root_.write("inc/nested.shtml", "{<!--#include \"sibling.html\" -->}");
        root_.write("inc/sibling.html", "sib");
        outside_.write("secret.txt", "outside");
    }

    std::string body(const std::string& uri) {
        Engine engine({{"num_threads", "2"}, {"document_root", root_.path()}});
        const std::string reply = exchange(engine.port(), "GET " + uri + " HTTP/1.1\r\n\r\n");
        // The 4 takes in the blank line itself. Without a blank line, npos + 4 wraps to 3 and the
        // comparison fails on "HTT". The reply has no length, so its end is the closing of the
        // connection.
        EXPECT_EQ(reply.substr(0, reply.find("\r\n\r\n") + 4),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
        return bodyOf(reply);
    }

    TempDir root_;
    TempDir outside_;
};

TEST_F(SsiTest, SelfIncludeStopsAfterLevelTen) {
    root_.write("self.shtml", "A<!--#include virtual=\"self.shtml\" -->");
    // The page itself prints one A and ten nested includes print one each, 11 in all; the next
    // include is refused and logged.
    EXPECT_EQ(body("/self.shtml"), std::string(11, 'A'));
    EXPECT_TRUE(logContains("SSI #include level is too deep (" + root_.path() + "/self.shtml)"));
}

TEST_F(SsiTest, VirtualFileAndRelativeIncludes) {
    // virtual paths start at the document root, and file takes a path of the file system, hence
    // the full root path.
    root_.write("page.shtml", "v:<!--#include virtual=\"inc/part.txt\" --> f:<!--#include file=\"" +
                                  root_.path() +
                                  "/inc/part.txt\" --> n:<!--#include virtual=\"inc/nested.shtml\" -->.");
    // The bare form starts at the directory of the page: part.txt here means inc/part.txt.
    root_.write("inc/rel.shtml", "r:<!--#include \"part.txt\" -->");
    EXPECT_EQ(body("/page.shtml"), "v:[part] f:[part] n:{sib}.");
    EXPECT_EQ(body("/inc/rel.shtml"), "r:[part]");
}

TEST_F(SsiTest, ExecSendsTheCommandsOutput) {
    // Two commands joined by a semicolon show that a shell runs the text; both newlines of the
    // output are kept.
    root_.write("exec.shtml", "<pre><!--#exec \"echo hi; echo there\" --></pre>");
    EXPECT_EQ(body("/exec.shtml"), "<pre>hi\nthere\n</pre>");
    // Without quotes there is no command to run, so the tag vanishes and the page goes on. The
    // logged text runs up to the closing dashes.
    root_.write("badexec.shtml", "x<!--#exec nothing -->y");
    EXPECT_EQ(body("/badexec.shtml"), "xy");
    EXPECT_TRUE(logContains("Bad SSI #exec: [ nothing --"));
}

TEST_F(SsiTest, CommentsAndOtherTagsPassThrough) {
    // Also has a "<" that opens no tag and must come through unchanged.
    const std::string text = "<html><!-- a plain comment --><b>bold</b> 1 < 2\n</html>";
    root_.write("plain.shtml", text);
    EXPECT_EQ(body("/plain.shtml"), text);
    // A comment that starts with # is taken as a command, so an unknown one is removed from the
    // page, where a plain comment stays.
    root_.write("unknown.shtml", "a<!--#echo var=\"x\" -->b");
    EXPECT_EQ(body("/unknown.shtml"), "ab");
    EXPECT_TRUE(logContains(": unknown SSI command: \"<!--#echo var=\"x\" -->\""));
    root_.write("bad.shtml", "a<!--#include nowhere -->b");
    EXPECT_EQ(body("/bad.shtml"), "ab");
    EXPECT_TRUE(logContains("Bad SSI #include: ["));
}

TEST_F(SsiTest, OverlongTagIsLoggedAndDropped) {
    root_.write("long.shtml", "a<!--#include " + std::string(600, 'x') + "-->b");
    const std::string out = body("/long.shtml");
    EXPECT_TRUE(logContains(root_.path() + "/long.shtml: SSI tag is too large"));
    // Only the text before the tag and the absence of the tag's start are fixed here; what follows
    // the tag is left open.
    EXPECT_EQ(out.front(), 'a');
    EXPECT_EQ(out.find("<!--#include"), std::string::npos);
}

TEST_F(SsiTest, RepliesWithoutLengthEndTheirKeptConnection) {
    root_.write("page.shtml", "text<!--#include virtual=\"inc/part.txt\" -->");
    root_.write("run.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\ncgi'\n");
    root_.mkdir("locked");
    root_.write("locked/.htpasswd", "u:example.com:0123456789abcdef0123456789abcdef\n");
    root_.write("locked/x.txt", "x");
    // Keep-alive must be on, or the closing would prove nothing: the connection would end after
    // any reply.
    Engine engine({{"num_threads", "2"}, {"document_root", root_.path()}, {"enable_keep_alive", "yes"}});
    struct Row {
        const char* uri;
        const char* body;
    } rows[] = {{"/page.shtml", "text[part]"}, {"/run.cgi", "cgi"}, {"/locked/x.txt", ""}};
    for (const Row& row : rows) {
        // Declared inside the loop because the helper appends to it.
        std::string reply;
        EXPECT_TRUE(replyEndsTheConnection(engine.port(), std::string("GET ") + row.uri + " HTTP/1.1\r\n\r\n",
                                           &reply))
            << row.uri;
        EXPECT_EQ(bodyOf(reply), row.body) << row.uri;
    }
}

TEST_F(SsiTest, IncludesNeverLeaveTheDocumentRoot) {
    const std::string outsideFile = outside_.path() + "/secret.txt";
    // Three ways out: a full path, one step up to the neighbouring directory by its last name, and
    // eight steps up followed by the full path. The digits between them show that the page
    // continues after each refused include.
    root_.write("escape.shtml", "1<!--#include file=\"" + outsideFile + "\" -->2<!--#include virtual=\"../" +
                                    outside_.path().substr(outside_.path().rfind('/') + 1) +
                                    "/secret.txt\" -->3<!--#include \"../../../../../../../../" +
                                    outsideFile + "\" -->4");
    EXPECT_EQ(body("/escape.shtml"), "1234");
    EXPECT_TRUE(logContains("Cannot open SSI #include: [ file=\"" + outsideFile));
}

}  // namespace
