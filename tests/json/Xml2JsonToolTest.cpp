// The xml2json tool, run as a child process with a document on its standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/TemporaryFolder.h"

namespace {

// A test hands its document to runTool, which saves it in a temporary folder, has a shell feed it
// to the tool and returns the captured output with the exit status. The folder lives until runTool
// returns, by which time the child has ended.
struct ToolResult {
    int exitStatus;
    std::string output;
};

ToolResult runTool(const std::string& input, const std::string& arguments = "") {
    // Tests run in parallel processes: each call writes its own input file.
    const testsupport::TemporaryFolder folder("xml2json-input");
    const std::string inputPath = folder.file("input.xml");
    testsupport::writeFile(inputPath, input);
    // The arguments are left unquoted, so the shell splits them at spaces; error output is
    // discarded and never reaches the result.
    const std::string command =
        std::string(XML2JSON_TOOL) + " " + arguments + " < '" + inputPath + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string output;
    char buffer[4096];
    for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, count);
    }
    // pclose waits for the child, so the output is read to its end first.
    const int status = pclose(pipe);
    // A child ended by a signal has no exit code and is reported as -1, like a pipe that could not
    // be opened.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Xml2JsonTool, WritesConvertedDocument) {
    const ToolResult result = runTool(
        "<Response><Status><statusCode>0</statusCode><statusMessage>Success</statusMessage></Status>"
        "</Response>");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output,
              "{\"response\":{\"status\":{\"statuscode\":\"0\",\"statusmessage\":\"Success\"}}}\n");
}

TEST(Xml2JsonTool, RejectsArguments) {
    EXPECT_EQ(runTool("<a/>", "--bogus").exitStatus, 2);
    EXPECT_EQ(runTool("<a/>", "--help").exitStatus, 0);
}

}  // namespace
