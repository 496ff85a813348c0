// Start-up settings read through the real configuration store: the Referer flag, the UI type, the
// document root and its two error cases, and the conversion of port texts.
#include "plugin/StartupSettings.h"

#include "AgentFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using plugintest::AgentFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Calls the readers of StartupSettings one at a time against small configurations and checks what
// they return and, for the document root, what they log. The readers take no arguments, so the
// written files are the input a test controls, and table rows each begin with a fresh directory to
// keep settings from leaking into the next row. Port conversion works on plain text and is tested
// without the fixture.
class StartupSettingsTest : public AgentFixture {};

TEST_F(StartupSettingsTest, ReferrerCheckIsOffOnlyForExactlyFalse) {
    // The comparison is exact and case-sensitive. An unset, empty or unfamiliar value such as "0"
    // or "FALSE" leaves the check on, so a mistyped setting does not turn it off.
    struct Case {
        std::vector<std::string> machine;
        bool expected;
    } cases[] = {
        {{}, true},
        {{"PServer/ReferrerCheck=false"}, false},
        {{"PServer/ReferrerCheck=FALSE"}, true},
        {{"PServer/ReferrerCheck=False"}, true},
        {{"PServer/ReferrerCheck=0"}, true},
        {{"PServer/ReferrerCheck="}, true},
        {{"PServer/ReferrerCheck=true"}, true},
    };
    for (const Case& row : cases) {
        useFreshConfigDirectory();
        writeMachineConfig(row.machine);
        EXPECT_EQ(StartupSettings::readReferrerCheck(), row.expected)
            << (row.machine.empty() ? "(not set)" : row.machine[0]);
    }
}

TEST_F(StartupSettingsTest, DefaultUITypeFallsBackToUx) {
    EXPECT_EQ(StartupSettings::readDefaultUIType(), "ux");
    useFreshConfigDirectory();
    writeMachineConfig({"PServer/DefaultUIType=classic"});
    EXPECT_EQ(StartupSettings::readDefaultUIType(), "classic");
}

TEST_F(StartupSettingsTest, DocumentRootIsPrefixedWithBinPathOnlyWhenItBeginsWithADot) {
    struct Case {
        std::vector<std::string> machine;
        std::string expected;
    } cases[] = {
        {{"Directories/BinPath=C:\\x\\", "PServer/DocumentRoot=.\\ui"}, "C:\\x\\.\\ui"},
        {{"Directories/BinPath=C:\\x\\", "PServer/DocumentRoot=ui"}, "ui"},
        {{"Directories/BinPath=/opt/agent/", "PServer/DocumentRoot=./html_docs"}, "/opt/agent/./html_docs"},
        {{"Directories/BinPath=/opt/agent", "PServer/DocumentRoot=/srv/ui/"}, "/srv/ui/"},
        // No separator is added between the two.
        {{"Directories/BinPath=/opt/agent", "PServer/DocumentRoot=.ui"}, "/opt/agent.ui"},
        {{"Directories/BinPath=/opt/agent/"}, "html_docs/"},
    };
    for (const Case& row : cases) {
        useFreshConfigDirectory();
        writeMachineConfig(row.machine);
        EXPECT_EQ(StartupSettings::readDocumentRoot(), row.expected) << row.machine.back();
        // Every row sets a bin path, so the message about a missing one must not appear.
        EXPECT_THAT(newAgentLogLines(), IsEmpty());
    }
}

TEST_F(StartupSettingsTest, MissingBinPathIsLoggedAndTakenAsEmpty) {
    writeMachineConfig({"PServer/DocumentRoot=./ui"});
    // The missing bin path counts as empty text, so the prefixing still happens but leaves "./ui"
    // as it was.
    EXPECT_EQ(StartupSettings::readDocumentRoot(), "./ui");
    EXPECT_THAT(newAgentLogLines(),
                ElementsAre(MatchesRegex(
                    ".*StartupSettings\\.cpp\\[[0-9]+\\] -> PServerPlugin: Error while try to retrieve Data "
                    "Path configuration $")));
}

TEST_F(StartupSettingsTest, EmptyConfigurationGivesTheDefaultDocumentRootAndLogsTheMissingBinPath) {
    EXPECT_EQ(StartupSettings::readDocumentRoot(), "html_docs/");
    // The bin path is looked up even when the root does not need it: "html_docs/" takes no prefix,
    // yet the missing entry is still logged.
    EXPECT_EQ(newAgentLogLines().size(), 1u);
}

TEST_F(StartupSettingsTest, EmptyConfiguredDocumentRootIsRefused) {
    // A root set to nothing differs from one that is not set: the latter takes the default, this
    // one throws. The bin path is given so that the empty root is the only unusual setting.
    writeMachineConfig({"Directories/BinPath=/opt/agent/", "PServer/DocumentRoot="});
    EXPECT_THROW(StartupSettings::readDocumentRoot(), std::out_of_range);
}

TEST(PortConversionTest, ReadsLeadingDecimalDigitsOfAnUnsigned16BitNumber) {
    // Leading spaces and tabs are skipped, then digits are read up to the first other character,
    // so "35602abc" gives 35602 and "0x8C90" gives 0. Signs are refused, and 65536 yields no value
    // instead of wrapping to 0. Zero is a valid conversion here; it is probePort that rejects it.
    struct Case {
        const char* text;
        std::optional<uint16_t> expected;
    } cases[] = {
        {"35600", 35600},     {"  35601", 35601},       {"\t8080", 8080},
        {"35602abc", 35602},  {"35603 35604", 35603},   {"0", 0},
        {"65535", 65535},     {"65536", std::nullopt},  {"99999999999999999999", std::nullopt},
        {"", std::nullopt},   {"   ", std::nullopt},    {"abc", std::nullopt},
        {"-1", std::nullopt}, {"+35600", std::nullopt}, {"0x8C90", 0},
    };
    for (const Case& row : cases)
        EXPECT_EQ(StartupSettings::convertPort(row.text), row.expected) << '"' << row.text << '"';
}

}  // namespace
