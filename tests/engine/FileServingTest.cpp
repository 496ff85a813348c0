// Static files from a temporary document root through the real engine (the test handler declines every
// request): MIME types, redirects, index files, listings, ranges, HEAD, protected names, suspicious
// endings, and every way of reaching outside the document root we could think of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/extras/directory_listing.h"
#include "engine/path_mapping.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

std::string get(int port, const std::string& target, const std::string& extra = "") {
    return roundTrip(port, "GET " + target + " HTTP/1.1\r\n" + extra + "\r\n");
}

const std::string kHundred = std::string(100, 'x').replace(0, 10, "0123456789").replace(90, 10, "abcdefghij");

class FileServingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
        root_.write("a.js", "js");
        root_.write("A.PNG", "png");
        root_.write("page.HTML", "<p>");
        root_.write("hundred.bin", kHundred);
        root_.mkdir("dir");
        root_.write("dir/index.html", "index of dir");
        root_.mkdir("bare/sub");
        root_.write("bare/small.txt", "1");
        root_.write("bare/large.txt", std::string(2048, 'l'));
        root_.write("bare/medium.txt", std::string(100, 'm'));
        root_.mkdir("locked");
        root_.write("locked/.htpasswd", "u:example.com:0123456789abcdef0123456789abcdef");
        root_.write("locked/private.txt", "private");
        root_.write(".htpasswd.txt", "secret");
        outside_.write("secret.txt", "outside");
        std::filesystem::create_symlink(outside_.path() + "/secret.txt", root_.path() + "/link-out.txt");
        std::filesystem::create_symlink(outside_.path(), root_.path() + "/dir-out");
        std::filesystem::create_symlink(root_.path() + "/a.js", root_.path() + "/link-in.js");
    }
    void TearDown() override { setHandler(nullptr); }

    Options options(const std::string& listing = "no") const {
        return {{"num_threads", "2"}, {"document_root", root_.path()}, {"enable_directory_listing", listing}};
    }

    TempDir root_;
    TempDir outside_;
};

TEST_F(FileServingTest, ContentTypeBySuffixInAnyCase) {
    root_.write("x.custom", "c");
    Options opts = options();
    opts.emplace_back("extra_mime_types", ".custom=application/x-custom,.js=text/javascript");
    Engine engine(opts);
    struct Row {
        const char* uri;
        const char* type;
    } rows[] = {
        {"/A.PNG", "image/png"},        {"/page.HTML", "text/html"},
        {"/hundred.bin", "text/plain"}, {"/x.custom", "application/x-custom"},
        {"/a.js", "text/javascript"},  // extra types come before the built-in ones
    };
    for (const Row& row : rows) {
        const std::string reply = get(engine.port(), row.uri);
        EXPECT_EQ(statusOf(reply), 200) << row.uri;
        EXPECT_EQ(headerOf(reply, "Content-Type"), row.type) << row.uri;
    }
    Engine plain(options());
    EXPECT_EQ(headerOf(get(plain.port(), "/a.js"), "Content-Type"), "application/x-javascript");
}

TEST_F(FileServingTest, FileReplyHead) {
    Engine engine(options());
    const std::string reply = get(engine.port(), "/hundred.bin");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerOf(reply, "Content-Length"), "100");
    EXPECT_EQ(headerOf(reply, "Accept-Ranges"), "bytes");
    EXPECT_EQ(headerOf(reply, "Connection"), "close");
    EXPECT_FALSE(headerOf(reply, "Date").empty());
    EXPECT_FALSE(headerOf(reply, "Last-Modified").empty());
    char etag[64];
    const auto mtime = std::filesystem::last_write_time(root_.path() + "/hundred.bin");
    (void)mtime;
    struct stat st;
    ::stat((root_.path() + "/hundred.bin").c_str(), &st);
    snprintf(etag, sizeof(etag), "\"%lx.%lx\"",
             static_cast<unsigned long>(static_cast<uint32_t>(st.st_mtime)), 100ul);
    EXPECT_EQ(headerOf(reply, "Etag"), etag);
    EXPECT_EQ(bodyOf(reply).size(), 100u);
}

TEST_F(FileServingTest, AClientLeavingMidReplyFreesTheWorker) {
    root_.write("big.bin", std::string(8 << 20, 'b'));
    Engine engine({{"num_threads", "1"}, {"document_root", root_.path()}});
    for (int i = 0; i < 3; ++i) {
        const int fd = connectTo(engine.port());
        sendAll(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
        char buf[1024];
        ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
        close(fd);  // unread data makes this a reset: the engine's next sends fail
    }
    EXPECT_EQ(bodyOf(get(engine.port(), "/a.js")), "js");
}

TEST_F(FileServingTest, HeadSendsTheHeadOnly) {
    Engine engine(options());
    const std::string reply = roundTrip(engine.port(), "HEAD /hundred.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(headerOf(reply, "Content-Length"), "100");
    EXPECT_EQ(bodyOf(reply), "");
}

TEST_F(FileServingTest, Ranges) {
    Engine engine(options());
    struct Row {
        const char* range;
        int status;
        const char* contentRange;
        std::string body;
    } rows[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", "0123456789"},
        {"bytes=90-", 206, "bytes 90-99/100", "abcdefghij"},
        {"bytes=95-200", 206, "bytes 95-99/100", "fghij"},  // the end is clamped to the file
        {"bytes=-3", 206, "bytes 97-99/100", "hij"},
        {"bytes=100-", 416, "bytes */100", ""},
        {"bytes=500-600", 416, "bytes */100", ""},
        {"bytes=9-5", 200, "", std::string()},  // not a valid range: the whole file
        {"items=0-1", 200, "", std::string()},
        // Numbers at and beyond 64 bits: a suffix past the size is the whole file, a start past it
        // is unsatisfiable, an end past it is clamped; none may wrap into a negative length.
        {"bytes=-9223372036854775808", 206, "bytes 0-99/100", kHundred},
        {"bytes=-9223372036854775807", 206, "bytes 0-99/100", kHundred},
        {"bytes=-99999999999999999999999999", 206, "bytes 0-99/100", kHundred},
        {"bytes=9223372036854775807-", 416, "bytes */100", ""},
        {"bytes=9223372036854775808-", 416, "bytes */100", ""},
        {"bytes=99999999999999999999999999-5", 200, "", std::string()},
        {"bytes=98-99999999999999999999999999", 206, "bytes 98-99/100", "ij"},
        {"bytes=0-9223372036854775807", 206, "bytes 0-99/100", kHundred},
        {"bytes=-0", 416, "bytes */100", ""},
        {"bytes=--5", 200, "", std::string()},
        {"bytes=5--3", 200, "", std::string()},
    };
    for (const Row& row : rows) {
        const std::string reply =
            get(engine.port(), "/hundred.bin", std::string("Range: ") + row.range + "\r\n");
        EXPECT_EQ(statusOf(reply), row.status) << row.range;
        EXPECT_EQ(headerOf(reply, "Content-Range"), row.contentRange) << row.range;
        if (row.status == 206) {
            EXPECT_EQ(bodyOf(reply), row.body) << row.range;
            EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(row.body.size())) << row.range;
            EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 206 Partial Content");
        } else if (row.status == 416) {
            EXPECT_EQ(bodyOf(reply), "Error 416: Requested Range Not Satisfiable\n") << row.range;
        } else {
            EXPECT_EQ(bodyOf(reply).size(), 100u) << row.range;
        }
    }
}

// The path is checked again once a directory's index file is appended to it.
TEST_F(FileServingTest, IndexFileLinkedOutOfTheRootIsNotFound) {
    root_.mkdir("linked-index");
    std::filesystem::create_symlink(outside_.path() + "/secret.txt",
                                    root_.path() + "/linked-index/index.html");
    Engine engine(options("yes"));
    const std::string reply = get(engine.port(), "/linked-index/");
    EXPECT_EQ(statusOf(reply), 404);
    EXPECT_EQ(bodyOf(reply).find("outside"), std::string::npos);
}

TEST_F(FileServingTest, DirectoriesRedirectServeTheirIndexOrAreDenied) {
    Engine engine(options());
    std::string reply = get(engine.port(), "/dir");
    EXPECT_EQ(reply, "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\n\r\n");
    reply = get(engine.port(), "/dir/");
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply), "index of dir");
    EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html");
    reply = get(engine.port(), "/bare/");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 403 Directory Listing Denied");
    EXPECT_EQ(bodyOf(reply), "Error 403: Directory Listing Denied\nDirectory listing denied");
}

TEST_F(FileServingTest, RedirectLocationCannotCarryNewHeaderLines) {
    root_.mkdir("a\r\nSet-Cookie: x=1");
    Engine engine(options());
    const std::string reply = get(engine.port(), "/a%0d%0aSet-Cookie:%20x=1");
    EXPECT_EQ(statusOf(reply), 301);
    EXPECT_EQ(headerOf(reply, "Set-Cookie"), "");
    EXPECT_EQ(headerOf(reply, "Location"), "/a%0d%0aSet-Cookie:%20x=1/");
}

TEST_F(FileServingTest, ListingWithSortLinks) {
    Engine engine(options("YES"));
    std::string reply = get(engine.port(), "/bare/?s");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    std::string body = bodyOf(reply);
    EXPECT_NE(body.find("<title>Index of /bare/</title>"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"?nd\">Name</a>"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"?dd\">Modified</a>"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"?sd\">Size</a>"), std::string::npos);
    EXPECT_NE(body.find("<tr><td><a href=\"/bare/..\">Parent "
                        "directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n"),
              std::string::npos);
    const size_t sub = body.find(">sub/</a>");
    const size_t small = body.find(">small.txt</a>");
    const size_t medium = body.find(">medium.txt</a>");
    const size_t large = body.find(">large.txt</a>");
    ASSERT_NE(sub, std::string::npos);
    EXPECT_LT(sub, small);
    EXPECT_LT(small, medium);
    EXPECT_LT(medium, large);
    EXPECT_NE(body.find("&nbsp;&nbsp;[DIRECTORY]"), std::string::npos);
    EXPECT_NE(body.find("&nbsp;&nbsp;2.0k</td>"), std::string::npos);
    EXPECT_NE(body.find("&nbsp;&nbsp;100</td>"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 22), "</table></body></html>");

    // Descending: links then carry "a", and the order of files is reversed (directories stay first).
    body = bodyOf(get(engine.port(), "/bare/?sd"));
    EXPECT_NE(body.find("<a href=\"?sa\">Size</a>"), std::string::npos);
    EXPECT_LT(body.find(">sub/</a>"), body.find(">large.txt</a>"));
    EXPECT_LT(body.find(">large.txt</a>"), body.find(">small.txt</a>"));
    // Without a query: by name.
    body = bodyOf(get(engine.port(), "/bare/"));
    EXPECT_LT(body.find(">large.txt</a>"), body.find(">medium.txt</a>"));
    EXPECT_LT(body.find(">medium.txt</a>"), body.find(">small.txt</a>"));
}

TEST_F(FileServingTest, ListingEscapesNamesAndHidesLinksOut) {
    root_.write("bare/<b>.txt", "x");
    std::filesystem::create_symlink(outside_.path(), root_.path() + "/bare/escape");
    Engine engine(options("yes"));
    const std::string body = bodyOf(get(engine.port(), "/bare/"));
    EXPECT_NE(body.find("<a href=\"/bare/%3cb%3e.txt\">&lt;b&gt;.txt</a>"), std::string::npos) << body;
    EXPECT_EQ(body.find("escape"), std::string::npos);
}

TEST_F(FileServingTest, PasswordFilesAreForbidden) {
    Engine engine(options());
    for (const char* uri : {"/.htpasswd.txt", "/bare/.htpasswd", "/bare/.htpasswd/x"}) {
        const std::string reply = get(engine.port(), uri);
        EXPECT_EQ(statusOf(reply), 403) << uri;
        EXPECT_EQ(bodyOf(reply), "Error 403: Forbidden\nAccess Forbidden") << uri;
    }
    // A directory with its own password file is never served without credentials, nor is that file.
    for (const char* uri : {"/locked/private.txt", "/locked/.htpasswd", "/locked/"}) {
        const std::string reply = get(engine.port(), uri);
        EXPECT_NE(statusOf(reply), 200) << uri;
        EXPECT_EQ(reply.find("private"), std::string::npos) << uri;
        EXPECT_EQ(reply.find("0123456789abcdef"), std::string::npos) << uri;
    }
}

// A FIFO has no end until something writes to it: opened as a file to send, it would hold the worker for
// good. It is refused, as a file the engine may not read, and the one worker serves the next request.
TEST_F(FileServingTest, AFifoInTheRootIsRefusedWithoutHoldingTheWorker) {
    const std::string fifo = root_.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Engine engine({{"num_threads", "1"}, {"document_root", root_.path()}});
    const std::string reply = get(engine.port(), "/pipe");
    // A worker stuck in open is set free here, so that a failure ends the test rather than hanging it.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    EXPECT_EQ(statusOf(reply), 500);
    EXPECT_NE(reply.find("Permission denied"), std::string::npos) << reply;
    EXPECT_EQ(bodyOf(get(engine.port(), "/a.js")), "js");
}

// A ".htpasswd" that is a FIFO is read as it stands, without waiting for a writer: it names no user, so
// its folder stays guarded (refused, not opened to everyone), however the file is reached.
TEST_F(FileServingTest, AFifoPasswordFileGuardsItsFolderWithoutHoldingTheWorker) {
    root_.write("piped/private.txt", "private");
    const std::string fifo = root_.path() + "/piped/.htpasswd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Engine engine({{"num_threads", "1"}, {"document_root", root_.path()}});
    // The file itself, the file with a trailing separator, and the folder (which takes the path-based
    // look-up of its ".htpasswd").
    const char* uris[] = {"/piped/private.txt", "/piped/private.txt/", "/piped/"};
    std::string replies[std::size(uris)];
    for (size_t i = 0; i < std::size(uris); ++i) {
        replies[i] = get(engine.port(), uris[i]);
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    for (size_t i = 0; i < std::size(uris); ++i) {
        EXPECT_EQ(statusOf(replies[i]), 401) << uris[i] << "\n" << replies[i];
        EXPECT_EQ(replies[i].find("private"), std::string::npos) << uris[i];
    }
    EXPECT_EQ(bodyOf(get(engine.port(), "/a.js")), "js");
}

// Each such request is told once in the engine's log (its path tried by several file operations), never
// on standard error.
TEST_F(FileServingTest, SuspiciousEndingsAreNotFoundAndEachIsLoggedOnce) {
    Engine engine(options());
    const std::string root = root_.path();
    const std::pair<const char*, std::string> rows[] = {
        {"/a.js.", root + "/a.js."}, {"/a.js%20", root + "/a.js "},
        {"/a.js+", root + "/a.js+"}, {"/a.js%c3%a9", root + "/a.js\xc3\xa9"},
        {"/dir/.", root + "/dir/."},
    };
    for (const auto& [uri, native] : rows) {
        clearLog();
        const std::string reply = get(engine.port(), uri);
        EXPECT_EQ(statusOf(reply), 404) << uri;
        EXPECT_EQ(bodyOf(reply), "Error 404: Not Found\nFile not found") << uri;
        const std::vector<std::string> lines = logLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Rejecting suspicious path: [" + native + "]"), 1)
            << uri;
    }
}

TEST_F(FileServingTest, NothingOutsideTheDocumentRootCanBeRead) {
    // A file beside the document root that every attempt aims at.
    const std::string name = std::filesystem::path(outside_.path()).filename().string();
    Engine engine(options("yes"));
    const std::string longName(300, 'a');
    const std::string targets[] = {
        "/../" + name + "/secret.txt",
        "/%2e%2e/" + name + "/secret.txt",
        "/..%2f" + name + "%2fsecret.txt",
        "/..\\" + name + "\\secret.txt",
        "/%2e%2e%5c" + name + "%5csecret.txt",
        "//../" + name + "/secret.txt",
        "/dir/../../" + name + "/secret.txt",
        "/.%2e/" + name + "/secret.txt",
        "/link-out.txt",
        "/dir-out/secret.txt",
        "/dir-out/",
        "/" + longName + "/../../" + name + "/secret.txt",
    };
    for (const std::string& target : targets) {
        const std::string reply = get(engine.port(), target);
        EXPECT_EQ(bodyOf(reply).find("outside"), std::string::npos) << target;
        EXPECT_EQ(bodyOf(reply).find("secret.txt"), std::string::npos) << target;
        EXPECT_EQ(statusOf(reply), 404) << target;
    }
    // A link that stays inside the root is followed.
    EXPECT_EQ(bodyOf(get(engine.port(), "/link-in.js")), "js");
}

// The guard of a file is the ".htpasswd" of its folder, however the file is named and whichever way
// (a link inside the root, a link out) the walk goes; what lies outside the root stays absent.
TEST_F(FileServingTest, PasswordFileGuardsItsFolderWhicheverWayTheFileIsReached) {
    std::filesystem::create_symlink(root_.path() + "/locked", root_.path() + "/linked-locked");
    root_.mkdir("guard-out");
    root_.write("guard-out/file.txt", "guarded by a link");
    outside_.write("shared.htpasswd", "u:example.com:0123456789abcdef0123456789abcdef");
    std::filesystem::create_symlink(outside_.path() + "/shared.htpasswd",
                                    root_.path() + "/guard-out/.htpasswd");
    outside_.write(".htpasswd", "u:example.com:0123456789abcdef0123456789abcdef");
    Engine engine(options());
    struct Row {
        const char* uri;
        int status;
    };
    const Row rows[] = {
        {"/locked/private.txt", 401},
        {"/locked/private.txt/", 401},  // a trailing separator does not make the file its own folder
        {"/locked//private.txt", 401},
        {"/linked-locked/private.txt", 401},
        {"/guard-out/file.txt", 401},  // the password file itself may be a link anywhere
        {"/locked/missing.txt", 401},
        {"/dir-out/secret.txt", 401},  // the outside folder's password file answers before containment
        {"/link-out.txt", 404},
        {"/a.js/", 200},
        {"/dir/index.html", 200},
    };
    for (const Row& row : rows) {
        const std::string reply = get(engine.port(), row.uri);
        EXPECT_EQ(statusOf(reply), row.status) << row.uri << "\n" << reply;
        if (row.status == 401) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\"", 0),
                      0u)
                << row.uri;
        }
        for (const char* hidden : {"private", "guarded by a link", "outside"}) {
            EXPECT_EQ(reply.find(hidden), std::string::npos) << row.uri << ": " << hidden;
        }
    }
}

// The root folder is looked up by its name on every request: a folder renamed over it, or a link to
// the root moved to another folder, is served from at once, and a root that went away serves nothing.
TEST_F(FileServingTest, ARootReplacedWhileServingIsServedFromTheNewFolder) {
    TempDir place;
    const std::string rootName = place.path() + "/root";
    place.mkdir("root");
    place.write("root/page.txt", "first");
    place.mkdir("second");
    place.write("second/page.txt", "second");
    place.mkdir("third");
    place.write("third/page.txt", "third");
    const std::string linkName = place.path() + "/current";
    std::filesystem::create_symlink(place.path() + "/third", linkName);
    Engine engine({{"num_threads", "1"},
                   {"enable_keep_alive", "yes"},
                   {"document_root", rootName + ",/l=" + linkName}});
    const auto bodyOn = [&](int sock, const std::string& uri) {
        sendAll(sock, "GET " + uri + " HTTP/1.1\r\n\r\n");
        return bodyOf(readReply(sock));
    };
    // One kept connection on the only worker: the same thread serves every request below.
    const int sock = connectTo(engine.port());
    ASSERT_GE(sock, 0);
    EXPECT_EQ(bodyOn(sock, "/page.txt"), "first");
    std::filesystem::rename(rootName, place.path() + "/old-root");
    std::filesystem::rename(place.path() + "/second", rootName);
    EXPECT_EQ(bodyOn(sock, "/page.txt"), "second");
    std::filesystem::rename(rootName, place.path() + "/older-root");
    sendAll(sock, "GET /page.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(readReply(sock)), 404);
    EXPECT_EQ(bodyOn(sock, "/l/page.txt"), "third");
    std::filesystem::remove(linkName);
    std::filesystem::create_symlink(place.path() + "/old-root", linkName);
    EXPECT_EQ(bodyOn(sock, "/l/page.txt"), "first");
    close(sock);
}

TEST_F(FileServingTest, EncodedNulAndOverlongPathsAreRefused) {
    Engine engine(options());
    std::string reply = get(engine.port(), "/a.js%00.html");
    EXPECT_EQ(statusOf(reply), 400);
    EXPECT_EQ(bodyOf(reply), "Error 400: Bad Request\nInvalid URI");
    // A path cut at the buffer's end must not name a different, shorter file.
    const std::string padding(PATH_BUFFER_SIZE - root_.path().size() - 5, 'b');
    reply = get(engine.port(), "/" + padding + "/a.js");
    EXPECT_EQ(statusOf(reply), 404);
}

TEST_F(FileServingTest, DocumentRootAliasesStayInsideTheirDirectory) {
    TempDir alias;
    alias.write("inside.txt", "aliased");
    TempDir sibling;
    Options opts = options();
    opts[1].second = root_.path() + ",/x=" + alias.path();
    Engine engine(opts);
    EXPECT_EQ(bodyOf(get(engine.port(), "/x/inside.txt")), "aliased");
    // "/xa.js" is not below "/x": it is served from the main root.
    EXPECT_EQ(statusOf(get(engine.port(), "/xa.js")), 404);
    root_.write("xa.js", "main");
    EXPECT_EQ(bodyOf(get(engine.port(), "/xa.js")), "main");
}

TEST_F(FileServingTest, MissingFilesAndWritesWithoutCredentials) {
    Engine engine(options());
    std::string reply = get(engine.port(), "/nope.html");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(bodyOf(reply), "Error 404: Not Found\nFile not found");
    reply = roundTrip(engine.port(), "DELETE /a.js HTTP/1.1\r\n\r\n");
    EXPECT_NE(statusOf(reply), 200);
    EXPECT_TRUE(std::filesystem::exists(root_.path() + "/a.js"));
    reply = roundTrip(engine.port(), "PUT /new.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_NE(statusOf(reply), 200);
    EXPECT_NE(statusOf(reply), 201);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/new.txt"));
}

TEST(PathMapping, MapsNormalisedUrisBelowTheRoot) {
    server_context ctx;
    ctx.settings[OPT_DOCUMENT_ROOT] = strdup("/srv/www/,/img=/data/images");
    client_connection conn{};
    conn.ctx = &ctx;
    struct Row {
        const char* uri;
        const char* path;
    } rows[] = {
        {"/a/b.html", "/srv/www/a/b.html"},   {"/a\\b\\\\c", "/srv/www/a/b/c"},
        {"/img/x.png", "/data/images/x.png"}, {"/img", "/data/images/"},
        {"/imgx", "/srv/www/imgx"},
    };
    for (const Row& row : rows) {
        char path[PATH_BUFFER_SIZE];
        ASSERT_TRUE(map_uri_to_path(&conn, row.uri, path, sizeof(path))) << row.uri;
        EXPECT_STREQ(path, row.path) << row.uri;
    }
    char path[PATH_BUFFER_SIZE];
    EXPECT_FALSE(map_uri_to_path(&conn, ("/" + std::string(300, 'z')).c_str(), path, sizeof(path)));
    free(ctx.settings[OPT_DOCUMENT_ROOT]);
}

TEST(PathMapping, NativePathsAndUrlEncoding) {
    char out[PATH_BUFFER_SIZE];
    EXPECT_TRUE(native_path("./a//b/", out, sizeof(out)));
    EXPECT_STREQ(out, "./a/b");
    EXPECT_TRUE(native_path(".", out, sizeof(out)));
    EXPECT_TRUE(native_path("/", out, sizeof(out)));
    EXPECT_STREQ(out, "/");
    for (const char* bad : {"x.", "x ", "x+", "x\xc3\xa9", "a/b./"})
        EXPECT_FALSE(native_path(bad, out, sizeof(out))) << bad;
    char encoded[16];
    url_encode("a b/c._-$,;~()", encoded, sizeof(encoded));
    EXPECT_STREQ(encoded, "a%20b%2fc._-$,;");
}

// The containment test decides by where a path really leads, whichever way the root is written and
// whether the kernel's walk from the root or the comparison of resolved names answers.
TEST(PathMapping, ContainmentFollowsLinksHoweverTheRootIsWritten) {
    TempDir root;
    TempDir outside;
    root.mkdir("sub");
    root.write("sub/file.txt", "in");
    outside.write("secret.txt", "out");
    std::filesystem::create_symlink("sub/file.txt", root.path() + "/relative-in");
    std::filesystem::create_symlink(root.path() + "/sub/file.txt", root.path() + "/absolute-in");
    std::filesystem::create_symlink(
        "../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt",
        root.path() + "/relative-out");
    std::filesystem::create_symlink(outside.path() + "/secret.txt", root.path() + "/absolute-out");
    std::filesystem::create_symlink(outside.path(), root.path() + "/dir-out");
    std::filesystem::create_symlink("sub", root.path() + "/dir-in");
    const std::string linked_root = outside.path() + "/root-link";
    std::filesystem::create_symlink(root.path(), linked_root);

    struct Row {
        const char* leaf;
        bool inside;
    } rows[] = {
        {"", true},
        {"/sub/file.txt", true},
        {"/sub/not-yet-there.txt", true},
        {"/missing-dir/new.txt", true},
        {"/relative-in", true},
        {"/absolute-in", true},
        {"/dir-in/file.txt", true},
        {"/relative-out", false},
        {"/absolute-out", false},
        {"/dir-out/secret.txt", false},
        {"/dir-out/new.txt", false},
    };
    const std::string roots[] = {root.path(), root.path() + "/", root.path() + "//", linked_root + "/"};
    for (const std::string& written : roots) {
        for (const Row& row : rows) {
            // The mapped path carries the root as it was written, with its separators unified.
            const std::string path = root.path() + row.leaf;
            const std::string linked_path = linked_root + row.leaf;
            const std::string& mapped = written.rfind(linked_root, 0) == 0 ? linked_path : path;
            EXPECT_EQ(path_inside_root(written.data(), written.size(), mapped.c_str()), row.inside)
                << "root " << written << ", path " << mapped;
        }
    }
    EXPECT_FALSE(
        path_inside_root(root.path().data(), root.path().size(), (outside.path() + "/secret.txt").c_str()));
    const std::string sibling = root.path() + "-sibling";
    std::filesystem::create_directory(sibling);
    EXPECT_FALSE(path_inside_root(root.path().data(), root.path().size(), sibling.c_str()));
    std::filesystem::remove(sibling);
}

}  // namespace
