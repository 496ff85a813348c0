// The built-in operation catalogue, row by row, and its lookup failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/src/util/HCServiceProxy/HCServiceProxyConfig.h"
#include "agent/src/util/HCServiceProxy/HCServiceProxyConfigNotFoundException.h"

namespace {

// Pins the catalogue of HCServiceProxyConfig to a table written out by hand. The table drives two
// tests: one looks up the key built from each row and compares the entry's fields, the other
// compares the whole key list, so an entry added to the catalogue without a row here fails too.
// The last test needs no table and checks what a failed lookup throws. The tests share only this
// constant table, so their order does not matter, and a changed operation or template needs the
// same change here.
struct Row {
    // Serves twice: as the tail of the lookup key and as the value expected in the entry's
    // operation field.
    const char* operation;
    const char* xmlTemplate;
};

// The element sent can differ from the operation's name: setEulaStatus sends setEulaAccepted. Row
// order does not matter, because the list test sorts its keys. Long templates are adjacent
// literals that the compiler joins, so "</" and "setEulaAccepted>" become "</setEulaAccepted>"; a
// stray space at such a seam would fail the comparison.
const Row expectedRows[] = {
    {"init", "<init><domId>{domId}</domId></init>"},
    {"quit", "<quit><uisessionId>{uiSessionId}</uisessionId></quit>"},
    {"getUIState", "<getUIState><uisessionId>{uiSessionId}</uisessionId></getUIState>"},
    {"setEulaStatus",
     "<setEulaAccepted><uisessionId>{uiSessionId}</uisessionId><accepted>{accepted}</accepted></"
     "setEulaAccepted>"},
    {"getEulaStatus", "<getEulaAccepted><uisessionId>{uiSessionId}</uisessionId></getEulaAccepted>"},
    {"getStatusContent", "<getStatusContent><uisessionId>{uiSessionId}</uisessionId></getStatusContent>"},
    {"checkForUpdates", "<checkForUpdates><uisessionId>{uiSessionId}</uisessionId></checkForUpdates>"},
    {"cancelCheckForUpdates",
     "<cancelCheckForUpdates><uisessionId>{uiSessionId}</uisessionId></cancelCheckForUpdates>"},
    {"getLastActions", "<getLastActions><uisessionId>{uiSessionId}</uisessionId></getLastActions>"},
    {"getItemStatus",
     "<getItemStatus><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "getItemStatus>"},
    {"downloadAndInstall",
     "<downloadAndInstall><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId>"
     "</downloadAndInstall>"},
    {"getDownloadContent",
     "<getDownloadContent><uisessionId>{uiSessionId}</uisessionId></getDownloadContent>"},
    {"startDownload",
     "<startDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "startDownload>"},
    {"pauseDownload",
     "<pauseDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "pauseDownload>"},
    {"resumeDownload",
     "<resumeDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId>"
     "</resumeDownload>"},
    {"cancelDownload",
     "<cancelDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId>"
     "</cancelDownload>"},
    {"getInstallerContent",
     "<getInstallerContent><uisessionId>{uiSessionId}</uisessionId></getInstallerContent>"},
    {"install",
     "<install><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></install>"},
    {"rollback",
     "<rollback><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></rollback>"},
    {"getActionHistory",
     "<getActionHistory><uisessionId>{uiSessionId}</uisessionId><from>{from}</from><count>{count}</count>"
     "<filter>{filter}</filter><sort>{sort}</sort></getActionHistory>"},
    {"hideUpdate",
     "<hideUpdate><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "hideUpdate>"},
    {"unhideUpdate",
     "<unhideUpdate><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "unhideUpdate>"},
    {"setUpdateSetting",
     "<setUpdateSetting><uisessionId>{uiSessionId}</uisessionId><key>{key}</key><value>{value}</value>"
     "</setUpdateSetting>"},
    {"getUpdateSetting",
     "<getUpdateSetting><uisessionId>{uiSessionId}</uisessionId><key>{key}</key></getUpdateSetting>"},
    {"remindLater", "<remindLater><uisessionId>{uiSessionId}</uisessionId></remindLater>"},
    {"uinotify", "<uinotify><uisessionId>{uiSessionId}</uisessionId><uimode>{uimode}</uimode></uinotify>"},
    {"cancelStatus",
     "<cancelStatus><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "cancelStatus>"},
    {"functionEnable",
     "<functionEnable><uisessionId>{uiSessionId}</uisessionId><target>{target}</target></functionEnable>"},
};

TEST(Catalogue, HoldsEveryRowAsBuiltIn) {
    const HCServiceProxyConfig config;
    for (const Row& row : expectedRows) {
        const std::string key = std::string("UpdateServiceProxySkeleton/") + row.operation;
        SCOPED_TRACE(key);
        // A missing key makes getEntry throw, which ends the test at that row, while a mismatch in
        // the checks below is recorded and the loop goes on.
        const HCServiceProxyConfigEntry entry = config.getEntry(key);
        EXPECT_EQ(entry.operation, row.operation);
        EXPECT_EQ(entry.xmlTemplate, row.xmlTemplate);
        EXPECT_EQ(entry.functorClass, "HCServiceProxyFunctor");
    }
}

TEST(Catalogue, ListsExactlyItsKeysInByteOrder) {
    std::vector<std::string> expected;
    for (const Row& row : expectedRows) {
        expected.push_back(std::string("UpdateServiceProxySkeleton/") + row.operation);
    }
    // std::string orders by byte value, so capitals sort before small letters: "getUIState" comes
    // before "getUpdateSetting" because 'I' is 73 and 'p' is 112.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(HCServiceProxyConfig().getKeys(), expected);
}

TEST(Catalogue, UnknownKeyThrowsWithTheKey) {
    const HCServiceProxyConfig config;
    // The web socket name looks like a key but is none; keys compare exactly.
    for (const std::string key : {"UpdateServiceProxySkeleton/allEvents", "updateserviceproxyskeleton/init",
                                  "UpdateServiceProxySkeleton/init.svc", ""}) {
        // A plain try block instead of EXPECT_THROW, because the caught exception's key and text
        // are checked as well.
        try {
            config.getEntry(key);
            ADD_FAILURE() << "found " << key;
        } catch (const HCServiceProxyConfigNotFoundException& missing) {
            EXPECT_EQ(missing.getKey(), key);
            // The key appears in the text exactly as it was passed:
            // "UpdateServiceProxySkeleton/init.svc" keeps its suffix, which shows that the lookup
            // itself strips nothing.
            EXPECT_EQ(std::string(missing.what()), "Configuration Key (" + key + ") not found!");
        }
    }
}

}  // namespace
