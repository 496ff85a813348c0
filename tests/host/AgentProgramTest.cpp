// pserver-agent run as a real process: the error line and exit code for each plug-in it must refuse, the
// Serving line naming the port the plug-in really listens on, settings and folders handed to the plug-in,
// and shutdown on SIGTERM and SIGINT with every life-cycle step done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>
#include <set>
#include <sstream>

#include "tests/support/AgentProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

using loopback::canConnect;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::readLines;

namespace {

using testsupport::TemporaryFolder;

// The program of this build with these arguments; workingDirectory: where it starts, empty for here.
class AgentProcess : public testsupport::AgentProcess {
  public:
    explicit AgentProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory = "")
        : testsupport::AgentProcess(testsupport::agentProgram(), arguments, {workingDirectory, {}, true}) {}
};

// A text that ends in a line feed gives no empty last entry, a last line without one still counts,
// and an empty text gives no lines: "a\nb\n" and "a\nb" both give a and b.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) all.push_back(line);
    return all;
}

// Builds the path without looking whether the file is there; the does_not_exist cases rely on
// that.
std::string plugin(const std::string& name) {
    return std::string(TEST_PLUGIN_DIR) + "/" + name + ".so";
}

class AgentProgramTest : public ::testing::Test {
  protected:
    std::vector<std::string> folders() {
        return {"--config-dir",  work.file("config"), "--log-dir",          work.file("log"),
                "--runtime-dir", work.file("run"),    "--no-sample-service"};
    }
    // The folder options come first and the caller's arguments after them, so a row of a test
    // table holds just what that row is about.
    std::vector<std::string> withFolders(std::vector<std::string> arguments) {
        std::vector<std::string> all = folders();
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    // GoogleTest makes a new fixture object for each test, so tests do not share this folder; the
    // rows of a table inside one test do.
    TemporaryFolder work;
};

TEST_F(AgentProgramTest, RefusedPluginsGiveOneErrorLineAndExitCode1) {
    const struct {
        std::vector<std::string> arguments;
        const char* cause;
    } cases[] = {
        {{"--plugin", plugin("does_not_exist")}, "cannot load plug-in: "},
        {{"--plugin", plugin("host_test_no_entry_plugin")}, "has no PF_initPlugin entry"},
        {{"--plugin", plugin("host_test_registers_nothing_plugin")}, "registered no component"},
        {{"--plugin", plugin("host_test_returns_null_plugin")}, "PF_initPlugin returned null"},
        {{"--plugin", plugin("host_test_start_throws_plugin")},
         "component BrokenComponent failed to start: the document root is empty"},
    };
    // The agent object is local to the loop body, so one run is over before the next row starts on
    // the same folders.
    for (const auto& row : cases) {
        AgentProcess agent(withFolders(row.arguments));
        // The exit is awaited before the error text is read, so that the text is complete when it
        // is compared.
        EXPECT_EQ(agent.waitForExit(), 1) << row.cause;
        const std::string error = agent.errorOutput();
        EXPECT_THAT(error, HasSubstr(row.cause));
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        // A refused plug-in must leave standard output empty, because a caller waiting there for
        // the Serving line would take one for a running server.
        EXPECT_EQ(agent.remainingOutput(), "") << row.cause;
    }
}

TEST_F(AgentProgramTest, MissingPluginLineCarriesTheLoaderMessage) {
    AgentProcess agent(withFolders({"--plugin", plugin("does_not_exist")}));
    EXPECT_EQ(agent.waitForExit(), 1);
    // The second half of this text is the dynamic loader's own wording, so the check shows that
    // its message is passed on and not replaced by a general one.
    EXPECT_THAT(agent.errorOutput(), HasSubstr("does_not_exist.so: cannot open shared object file"));
}

// Every refusal of the command line is exit 1 with lines that each begin with the program's name, the
// option library's own errors among them; a --set names a machine key of the one table or is refused
// with the keys it could have meant.
TEST_F(AgentProgramTest, UsageErrorsExit1WithLinesNamingTheProgramAndTheKeysMeant) {
    // The texts in said may stand anywhere in the error output and in whatever order. The port
    // rows sit on the edges: 0 and 65536 lie just outside the valid TCP ports, and 35599 is one
    // below the pool. 35700 lies inside 35600-35800 and is refused only because the same command
    // line lowers HighPort to 35650, so --set has to count before --port is checked.
    const struct {
        std::vector<std::string> arguments;
        std::vector<const char*> said;
    } cases[] = {
        {{"--set", "NoValue"}, {"KEY=VALUE"}},
        {{"--set", "PServer/Referercheck=false"},
         {"PServer/Referercheck is not a configuration key", "did you mean PServer/ReferrerCheck"}},
        {{"--set", "lowport=35700"}, {"lowport is not a configuration key", "did you mean PServer/LowPort"}},
        {{"--set", "PServer/Port=35700"},
         {"PServer/Port is not a configuration key", "PServer/LowPort", "PServer/HighPort"}},
        {{"--set", "Other/Key=1"},
         {"Other/Key is not a configuration key; the keys are PServer/ReferrerCheck, ", "PServer/AccessLog"}},
        {{"--set", "PServer/PreferredPort=35700"},
         {"PServer/PreferredPort is a user setting (user.conf), not one --set may give; use --port"}},
        {{"--bogus"}, {"--bogus"}},
        {{"--log-level", "loud"}, {"--log-level", "loud"}},
        {{"--log-target", "syslog"}, {"--log-target", "syslog"}},
        {{"--port", "0"}, {"--port"}},
        {{"--port", "65536"}, {"--port"}},
        {{"--port", "35599"}, {"--port 35599 is outside the pool 35600-35800"}},
        {{"--port", "35700", "--set", "PServer/HighPort=35650"},
         {"--port 35700 is outside the pool 35600-35650"}},
        {{"--log-files-kept", "0"}, {"--log-files-kept"}},
    };
    for (const auto& [arguments, said] : cases) {
        const std::string shown = ::testing::PrintToString(arguments);
        AgentProcess agent(withFolders(arguments));
        EXPECT_EQ(agent.waitForExit(), 1) << shown;
        const std::string errors = agent.errorOutput();
        // This also catches an empty error output, for which the loop below would run zero times
        // and check nothing.
        EXPECT_THAT(errors, ::testing::EndsWith("\n")) << shown;
        for (const std::string& line : lines(errors))
            EXPECT_THAT(line, ::testing::StartsWith("pserver-agent: ")) << shown << "\n" << errors;
        for (const char* text : said) EXPECT_THAT(errors, HasSubstr(text)) << shown;
        EXPECT_EQ(agent.remainingOutput(), "") << shown;
    }
}

// The options --help lists in its words, each a name a person types, and the keys it lists.
struct HelpText {
    std::set<std::string> options;
    std::set<std::string> keys;
};

// Runs the program with --help alone, without the test's folders, and picks the names out of the
// printed text line by line.
HelpText helpText() {
    AgentProcess help({"--help"});
    EXPECT_EQ(help.waitForExit(), 0);
    const std::string text = help.remainingOutput();
    EXPECT_THAT(text, Not(HasSubstr("=[]")));
    EXPECT_THAT(text, HasSubstr("--set KEY=VALUE ..."));
    HelpText found;
    // Exactly two spaces must stand before the option, so a deeper indented continuation line that
    // mentions an option is not counted. The match ends with the name: "  -h,--help" gives --help.
    const std::regex option(R"(^  (?:-h,)?(--[a-z-]+))");
    // A key counts only when it is alone on its line, so a key named within an option's
    // description is left out.
    const std::regex key(R"(^  ([A-Za-z]+/[A-Za-z]+)$)");
    for (const std::string& line : lines(text)) {
        std::smatch match;
        if (std::regex_search(line, match, option)) found.options.insert(match[1]);
        if (std::regex_match(line, match, key)) found.keys.insert(match[1]);
    }
    return found;
}

// The manual page's options (OPTIONS) and keys (CONFIGURATION), each an item of its section.
HelpText manualPage() {
    // Walks through the page's roff source with two pieces of state: the section last opened, and
    // whether the line before was .TP. A name is taken only where both fit.
    HelpText found;
    std::string section;
    bool item = false;
    const std::regex heading(R"(^\.SH (\S+))");
    // In roff source a hyphen in an option is written with a backslash before it, so the capture
    // still holds the backslashes; for example \-\-log\-level is found here and becomes
    // --log-level before it is stored.
    const std::regex option(R"(^\.B[IR]? (\\-\\-[a-z\\-]+))");
    const std::regex key(R"(^\.B ([A-Za-z]+/[A-Za-z]+)$)");
    for (const std::string& line : readLines(MANUAL_PAGE)) {
        std::smatch match;
        if (std::regex_search(line, match, heading)) section = match[1];
        if (line == ".TP") {
            item = true;
            // Goes on without reaching the reset at the end of the loop; otherwise the flag would
            // be gone before the line it is meant for.
            continue;
        }
        if (item && section == "OPTIONS" && std::regex_search(line, match, option))
            found.options.insert(std::regex_replace(match[1].str(), std::regex(R"(\\-)"), "-"));
        if (item && section == "CONFIGURATION" && std::regex_match(line, match, key))
            found.keys.insert(match[1]);
        // The flag holds for one line after .TP, so a bold option or key in running text is not
        // taken for an item.
        item = false;
    }
    return found;
}

TEST_F(AgentProgramTest, HelpAndTheManualPageListTheSameOptionsAndKeys) {
    const HelpText help = helpText();
    const HelpText manual = manualPage();
    EXPECT_EQ(help.options, manual.options);
    EXPECT_EQ(help.keys, manual.keys);
    // Two sets that lack the same option are still equal, so these names are asked for one by one.
    for (const char* option : {"--config-dir", "--log-file-size", "--log-files-kept", "--port", "--log-level",
                               "--log-target", "--access-log", "--status", "--set", "--url", "--version"})
        EXPECT_TRUE(help.options.contains(option)) << option;
    EXPECT_TRUE(help.keys.contains("PServer/PreferredPort"));
    // A new key has to be added to the help, the manual page and README, and this number raised
    // with it.
    EXPECT_EQ(help.keys.size(), 8u);
    // README's configuration table names the same keys.
    std::set<std::string> readme;
    // Takes a table row whose second column is 0 or 1: "| `PServer/LowPort` | 1 |" gives
    // PServer/LowPort. A row of another shape is passed over, and the comparison below then fails
    // for the missing key.
    const std::regex row(R"(^\| `([A-Za-z]+/[A-Za-z]+)` \| [01] \|)");
    for (const std::string& line : readLines(README_FILE)) {
        std::smatch match;
        if (std::regex_search(line, match, row)) readme.insert(match[1]);
    }
    EXPECT_EQ(readme, help.keys);
    EXPECT_FALSE(std::filesystem::exists("var/config/never-created-by-help"));
}

// Every program README names under build/bin is one scripts/run.sh builds.
TEST(ReadmeCommands, EveryProgramReadmeNamesInBuildBinIsBuiltByRunSh) {
    std::set<std::string> built;
    for (const std::string& line : readLines(RUN_SCRIPT)) {
        if (!line.starts_with("configure_and_build release ")) continue;
        // Everything after the prefix is split at white space, so a line ending in "release a b"
        // adds a and b.
        std::istringstream words(line.substr(std::string("configure_and_build release ").size()));
        for (std::string word; words >> word;) built.insert(word);
    }
    // Stops here when the script no longer has a line of this form, instead of reporting each
    // README name as not built.
    ASSERT_FALSE(built.empty());
    std::set<std::string> named;
    const std::string text = readFile(README_FILE);
    // The name ends at the first character outside the class, so arguments, quotes or a full stop
    // after it are dropped. The expression needs a name of its own because the iterators keep a
    // pointer to it.
    const std::regex program(R"(build/bin/([A-Za-z0-9_-]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), program); it != std::sregex_iterator();
         ++it)
        named.insert((*it)[1]);
    // Without a name found, the loop below would pass having compared nothing.
    ASSERT_FALSE(named.empty());
    for (const std::string& name : named) EXPECT_TRUE(built.contains(name)) << name;
}

TEST_F(AgentProgramTest, ServesUntilSignalledThenStopsAndExitsZero) {
    for (int stopSignal : {SIGTERM, SIGINT}) {
        // Each signal gets a fresh folder, because the steps are later read from the whole plug-in
        // log and must be those of one run.
        TemporaryFolder run;
        const std::string logs = run.file("logs/nested");
        AgentProcess agent({"--config-dir", run.file("config/nested"), "--log-dir", logs, "--runtime-dir",
                            run.file("run"), "--no-sample-service", "--plugin",
                            plugin("host_test_listening_plugin"), "--set",
                            "PServer/DefaultUIType=hello=world", "--set", "PServer/LowPort=35600"});
        // Waiting for this line is what makes the connection below valid: the port is known from
        // it, and the server has to be listening once it is printed.
        const std::optional<std::string> line = agent.readOutputLine();
        ASSERT_TRUE(line.has_value()) << agent.errorOutput();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(Serving http://127\.0\.0\.1:(\d+)/)")))
            << *line;
        const int port = std::stoi(match[1]);
        EXPECT_TRUE(canConnect(port));

        const std::string pluginLog = readFile(logs + "/listening_plugin.log");
        EXPECT_THAT(pluginLog, HasSubstr("listening on " + std::to_string(port) + "\n"));
        // The value given was hello=world, so --set has to split at the first equals sign and
        // leave the second in the value.
        EXPECT_THAT(pluginLog, HasSubstr("greeting hello=world\n"));
        EXPECT_TRUE(std::filesystem::is_directory(run.file("config/nested")));

        agent.signal(stopSignal);
        EXPECT_EQ(agent.waitForExit(), 0) << stopSignal;
        EXPECT_EQ(agent.errorOutput(), "");
        EXPECT_EQ(agent.remainingOutput(), "");
        EXPECT_FALSE(canConnect(port));

        // The steps are gathered in the order of the log. The "] " before the word means the word
        // must be the whole message after the bracketed prefix, and ElementsAre then fails on a
        // step that is missing, repeated or out of order.
        std::vector<std::string> steps;
        for (const std::string& logLine : readLines(logs + "/listening_plugin.log")) {
            for (const char* step : {"initialized", "stopped", "finalized", "destroyed"}) {
                if (logLine.ends_with(std::string("] ") + step)) steps.push_back(step);
            }
        }
        EXPECT_THAT(steps, ::testing::ElementsAre("initialized", "stopped", "finalized", "destroyed"));
        // Overrides are for the run only.
        EXPECT_FALSE(std::filesystem::exists(run.file("config/nested/machine.conf")));
        EXPECT_THAT(readFile(logs + "/agent.log"), HasSubstr("pserver-agent: stopped"));
    }
}

TEST_F(AgentProgramTest, RaisesItsSoftDescriptorLimitToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // With a hard limit of 256 or less, a soft limit of 256 would not lie below it, and there
    // would be nothing to raise.
    if (own.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit is already low";
    // The program inherits the lowered soft limit, as from a session that keeps the usual 1 024.
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    // This changes the test process itself, since a child takes its limits from its parent when it
    // is started. Only the soft limit is lowered, so it can be put back without privileges.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // An optional lets the program start between the lowering and the restoring of the limit and
    // still live to the end of the test.
    std::optional<AgentProcess> agent;
    agent.emplace(withFolders({"--plugin", plugin("host_test_listening_plugin")}));
    ::setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(agent->readOutputLine().has_value()) << agent->errorOutput();

    // The file exists only while the process does, so it is read before the signal is sent.
    std::string limits = readFile("/proc/" + std::to_string(agent->pid()) + "/limits");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(limits, match, std::regex(R"(Max open files\s+(\d+)\s+(\d+))"))) << limits;
    // The first number is the soft limit and the second the hard one: with a hard limit of 4096
    // the program starts at 256 and 4096 and must show 4096 twice.
    EXPECT_EQ(match[1], match[2]);
    EXPECT_EQ(std::stoull(match[2]), static_cast<unsigned long long>(own.rlim_max));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(), 0);
}

TEST_F(AgentProgramTest, BarePluginFileNameIsTakenFromTheWorkingFolder) {
    std::filesystem::copy_file(plugin("host_test_listening_plugin"), work.file("plugin.so"));
    // The loader looks up a name without a slash in its library search path, not in the current
    // folder, so the program has to make a path of it for this start to succeed.
    AgentProcess agent(withFolders({"--plugin", "plugin.so"}), work.path().string());
    const std::optional<std::string> line = agent.readOutputLine();
    ASSERT_TRUE(line.has_value()) << agent.errorOutput();
    EXPECT_THAT(*line, ::testing::StartsWith("Serving http://127.0.0.1:"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
