// The engine linked without its optional units: settings only they could honour stop the start, and
// what they would have served (CGI and SSI files, listings, folders guarded by a ".htpasswd", PUT) is
// refused instead of being sent as plain files or let through unchecked.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/extras.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

// The request is a head alone, with no Host field and no body; its empty line marks the end.
std::string get(int port, const std::string& target) {
    return roundTrip(port, "GET " + target + " HTTP/1.1\r\n\r\n");
}

TEST(EngineWithoutExtras, IsBuiltWithoutThem) {
    EXPECT_FALSE(engine_extras_linked());
}

TEST(EngineWithoutExtras, SettingsOnlyTheExtrasHonourStopTheStart) {
    TempDir root;
    // A well-formed user:realm:hash line, so the two password settings can't be refused for a
    // missing or unreadable file. No cert.pem is written: the start has to stop with the same
    // message regardless.
    root.write("passwords", "u:example.com:0123456789abcdef0123456789abcdef");
    // Each row holds one setting as its first pair; the loop below reads its name from index 0.
    const Options refused[] = {
        {{"ssl_certificate", root.path() + "/cert.pem"}},
        {{"protect_uri", "/x=" + root.path() + "/passwords"}},
        {{"global_passwords_file", root.path() + "/passwords"}},
        {{"put_delete_passwords_file", root.path() + "/passwords"}},
        {{"listening_ports", "127.0.0.1:0p"}},
    };
    for (const Options& options : refused) {
        setHandler(nullptr);
        // Without this, the message logged for an earlier row would satisfy the log check of a
        // later one.
        clearLog();
        Options withPort = options;
        if (withPort[0].first != "listening_ports") withPort.push_back({"listening_ports", "127.0.0.1:0"});
        withPort.push_back({"document_root", root.path()});
        server_context* ctx = startRaw(withPort);
        EXPECT_EQ(ctx, nullptr) << options[0].first;
        // A failed expectation doesn't end the loop, so an engine that did start is stopped before
        // the next row.
        if (ctx != nullptr) server_stop(ctx);
        EXPECT_TRUE(logContains("built without its extras")) << options[0].first;
    }
}

TEST(EngineWithoutExtras, WhatOnlyTheExtrasServeIsRefused) {
    setHandler(nullptr);
    TempDir root;
    root.write("script.cgi", "#!/bin/sh\necho secret source\n");
    root.write("page.shtml", "<!--#include file=\"x\"--> secret");
    root.mkdir("bare");
    root.write("bare/file.txt", "listed");
    root.mkdir("locked");
    root.write("locked/.htpasswd", "u:example.com:0123456789abcdef0123456789abcdef");
    root.write("locked/private.txt", "private");
    root.write("open.txt", "open");
    // Listings are switched on, so the 403 for /bare/ can't come from the setting being off.
    Engine engine(
        {{"num_threads", "2"}, {"document_root", root.path()}, {"enable_directory_listing", "yes"}});

    struct Row {
        std::string request;
        int status;
        // Must not be empty: find("") returns 0, which would fail the row.
        std::string mustNotContain;
    };
    // A page that quoted the target would fail the "private.txt" rows too. PUT must get a plain
    // refusal, not a challenge inviting credentials that nothing could check.
    const Row rows[] = {
        {"GET /script.cgi HTTP/1.1\r\n\r\n", 403, "secret source"},
        {"GET /page.shtml HTTP/1.1\r\n\r\n", 403, "secret"},
        {"GET /bare/ HTTP/1.1\r\n\r\n", 403, "file.txt"},
        {"GET /locked/private.txt HTTP/1.1\r\n\r\n", 403, "private"},
        {"GET /locked/private.txt/ HTTP/1.1\r\n\r\n", 403, "private"},
        {"GET /locked/ HTTP/1.1\r\n\r\n", 403, "private"},
        {"PUT /new.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 403, "WWW-Authenticate"},
    };
    for (const Row& row : rows) {
        const std::string reply = roundTrip(engine.port(), row.request);
        EXPECT_EQ(statusOf(reply), row.status) << row.request << reply;
        EXPECT_EQ(reply.find(row.mustNotContain), std::string::npos) << row.request << reply;
    }
    // Files nothing guards are served as by any engine.
    EXPECT_EQ(bodyOf(get(engine.port(), "/open.txt")), "open");
}

}  // namespace
