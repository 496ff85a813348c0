// HCServiceProxyConfig: the built-in operation catalogue. The table ends with a row of null entries; rows
// are inserted in table order and a repeated key keeps its first row. No setting adds or changes rows.
#include "service_proxy/HCServiceProxyConfig.h"

#include "service_proxy/HCServiceProxyConfigNotFoundException.h"

namespace {

// One table row, kept as pointers to string literals so that the whole table is a compile-time
// constant. It therefore needs no run-time initialisation and can be read even while other static
// objects are still being constructed. The constructor below turns the rows into entries that own
// their strings.
struct CatalogueRow {
    // A null key alone ends the constructor's walk, so a row with a null key in mid-table would
    // hide every row after it.
    const char* key;
    // Must not be null in a row that has a key, because it is converted to std::string. It need
    // not equal the root element of the template.
    const char* operation;
    // Placeholder names must match the request's parameter names exactly, including case. In the
    // "install" row the parameter is updateId although the element is updateItemId: a request that
    // sends updateItemId instead leaves "{updateId}" unfilled, fillTemplate removes it, and the
    // service receives an empty element.
    const char* xmlTemplate;
};

// Rows 4 and 5 really use the element names "setEulaAccepted" / "getEulaAccepted": the update service
// expects those documents under the operations "setEulaStatus" / "getEulaStatus".
constexpr CatalogueRow catalogueRows[] = {
    {"UpdateServiceProxySkeleton/init", "init", "<init><domId>{domId}</domId></init>"},
    {"UpdateServiceProxySkeleton/quit", "quit", "<quit><uisessionId>{uiSessionId}</uisessionId></quit>"},
    {"UpdateServiceProxySkeleton/getUIState", "getUIState",
     "<getUIState><uisessionId>{uiSessionId}</uisessionId></getUIState>"},
    {"UpdateServiceProxySkeleton/setEulaStatus", "setEulaStatus",
     "<setEulaAccepted><uisessionId>{uiSessionId}</uisessionId><accepted>{accepted}</accepted></"
     "setEulaAccepted>"},
    {"UpdateServiceProxySkeleton/getEulaStatus", "getEulaStatus",
     "<getEulaAccepted><uisessionId>{uiSessionId}</uisessionId></getEulaAccepted>"},
    {"UpdateServiceProxySkeleton/getStatusContent", "getStatusContent",
     "<getStatusContent><uisessionId>{uiSessionId}</uisessionId></getStatusContent>"},
    {"UpdateServiceProxySkeleton/checkForUpdates", "checkForUpdates",
     "<checkForUpdates><uisessionId>{uiSessionId}</uisessionId></checkForUpdates>"},
    {"UpdateServiceProxySkeleton/cancelCheckForUpdates", "cancelCheckForUpdates",
     "<cancelCheckForUpdates><uisessionId>{uiSessionId}</uisessionId></cancelCheckForUpdates>"},
    {"UpdateServiceProxySkeleton/getLastActions", "getLastActions",
     "<getLastActions><uisessionId>{uiSessionId}</uisessionId></getLastActions>"},
    {"UpdateServiceProxySkeleton/getItemStatus", "getItemStatus",
     "<getItemStatus><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "getItemStatus>"},
    {"UpdateServiceProxySkeleton/downloadAndInstall", "downloadAndInstall",
     "<downloadAndInstall><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "downloadAndInstall>"},
    {"UpdateServiceProxySkeleton/getDownloadContent", "getDownloadContent",
     "<getDownloadContent><uisessionId>{uiSessionId}</uisessionId></getDownloadContent>"},
    {"UpdateServiceProxySkeleton/startDownload", "startDownload",
     "<startDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "startDownload>"},
    {"UpdateServiceProxySkeleton/pauseDownload", "pauseDownload",
     "<pauseDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "pauseDownload>"},
    {"UpdateServiceProxySkeleton/resumeDownload", "resumeDownload",
     "<resumeDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "resumeDownload>"},
    {"UpdateServiceProxySkeleton/cancelDownload", "cancelDownload",
     "<cancelDownload><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "cancelDownload>"},
    {"UpdateServiceProxySkeleton/getInstallerContent", "getInstallerContent",
     "<getInstallerContent><uisessionId>{uiSessionId}</uisessionId></getInstallerContent>"},
    {"UpdateServiceProxySkeleton/install", "install",
     "<install><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></install>"},
    {"UpdateServiceProxySkeleton/rollback", "rollback",
     "<rollback><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></rollback>"},
    {"UpdateServiceProxySkeleton/getActionHistory", "getActionHistory",
     "<getActionHistory><uisessionId>{uiSessionId}</uisessionId><from>{from}</from><count>{count}</"
     "count><filter>{filter}</filter><sort>{sort}</sort></getActionHistory>"},
    {"UpdateServiceProxySkeleton/hideUpdate", "hideUpdate",
     "<hideUpdate><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "hideUpdate>"},
    {"UpdateServiceProxySkeleton/unhideUpdate", "unhideUpdate",
     "<unhideUpdate><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "unhideUpdate>"},
    {"UpdateServiceProxySkeleton/setUpdateSetting", "setUpdateSetting",
     "<setUpdateSetting><uisessionId>{uiSessionId}</uisessionId><key>{key}</key><value>{value}</value></"
     "setUpdateSetting>"},
    {"UpdateServiceProxySkeleton/getUpdateSetting", "getUpdateSetting",
     "<getUpdateSetting><uisessionId>{uiSessionId}</uisessionId><key>{key}</key></getUpdateSetting>"},
    {"UpdateServiceProxySkeleton/remindLater", "remindLater",
     "<remindLater><uisessionId>{uiSessionId}</uisessionId></remindLater>"},
    {"UpdateServiceProxySkeleton/uinotify", "uinotify",
     "<uinotify><uisessionId>{uiSessionId}</uisessionId><uimode>{uimode}</uimode></uinotify>"},
    {"UpdateServiceProxySkeleton/cancelStatus", "cancelStatus",
     "<cancelStatus><uisessionId>{uiSessionId}</uisessionId><updateItemId>{updateId}</updateItemId></"
     "cancelStatus>"},
    {"UpdateServiceProxySkeleton/functionEnable", "functionEnable",
     "<functionEnable><uisessionId>{uiSessionId}</uisessionId><target>{target}</target></functionEnable>"},
    {nullptr, nullptr, nullptr},
};

// Given to every entry. It must stay identical to the name BuilderHCServiceProxyFunctor registers
// under, or the entries would name a class without a builder.
constexpr const char* catalogueFunctorClass = "HCServiceProxyFunctor";

}  // namespace

// Each HCServiceProxyFunctor makes its own catalogue through this constructor, so the table is
// copied once per functor, not once per process.
HCServiceProxyConfig::HCServiceProxyConfig() {
    // The end is found by the null key, not by the array's size: without that last row the loop
    // would read past the table.
    for (const CatalogueRow* row = catalogueRows; row->key != nullptr; ++row) {
        // The braces fill the entry by position: "init" gives operation "init", then its template,
        // then the functor class. All three are strings, so reordering the struct's fields would
        // still compile and silently mix them up.
        entries.emplace(row->key,
                        HCServiceProxyConfigEntry{row->operation, row->xmlTemplate, catalogueFunctorClass});
    }
}

// The match is exact: "UpdateServiceProxySkeleton/Init", or a key still ending in ".svc", is not
// found.
HCServiceProxyConfigEntry HCServiceProxyConfig::getEntry(const std::string& key) const {
    // A lookup with find never inserts, which keeps concurrent reads free of locks.
    const auto found = entries.find(key);
    if (found == entries.end()) {
        // The type matters: rethrowConverted turns this one into a Status document, whereas a
        // std::out_of_range, being a std::logic_error, would reach the browser as bare text.
        throw HCServiceProxyConfigNotFoundException(key);
    }
    return found->second;
}

// The order comes from the map, not the table: the key ending in "cancelCheckForUpdates" comes
// first, although the table starts with "init".
std::vector<std::string> HCServiceProxyConfig::getKeys() const {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) {
        keys.push_back(entry.first);
    }
    return keys;
}
