// The built module as the agent sees it: loaded with dlopen, its entry called with a HostServices record,
// and its dynamic symbol table read with nm, which must define nothing beyond the entry, ExitFunc and
// UnencodedString's three members.
#include "HostServices.h"
#include "IComponent.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RegistrationRecorder.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

using ::testing::Contains;
using ::testing::IsSubsetOf;

namespace {

// Checks the built shared object from two sides. One test compares the dynamic symbols nm reports
// with a fixed set; the others load the object at run time, look up its functions by name and call
// them. The entry receives a HostServices record whose callback is the recorder, so what the
// plug-in registers lands in the shared registration, where the tests read it or call its create
// and destroy functions. Those pointers lead into the module and hold only while it is loaded, so
// they are used within the lifetime of a LoadedModule.
const char* const kModulePath = PSERVER_PLUGIN_PATH;

std::set<std::string> definedDynamicSymbols() {
    std::set<std::string> names;
    const std::string command = std::string("nm -D --defined-only '") + kModulePath + "'";
    FILE* output = popen(command.c_str(), "r");
    // An empty set would satisfy the subset check, but the checks for required names then fail, so
    // a command that could not be run does not pass unnoticed.
    if (output == nullptr) return names;
    char line[4096];
    while (fgets(line, sizeof line, output) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line such as "0000000000001139 T ExitFunc" splits into address, type and name. Lines
        // with fewer than three fields are skipped.
        if (fields >> address >> type >> name) names.insert(name);
    }
    // The exit status is that of the shell command, so a missing nm or an unreadable module is
    // reported here along with the command.
    EXPECT_EQ(pclose(output), 0) << command;
    return names;
}

TEST(PluginModuleTest, DefinesOnlyTheEntryExitFuncAndUnencodedStringsThreeMembers) {
    const std::set<std::string> allowed{
        "PF_initPlugin",
        "ExitFunc",
        "_ZN15UnencodedStringC1ERKS_",  // copy constructor
        "_ZN15UnencodedStringC2ERKS_",
        "_ZN15UnencodedStringD1Ev",  // destructor
        "_ZN15UnencodedStringD2Ev",
        "_ZN15UnencodedStringaSERKS_",  // copy assignment
    };
    const std::set<std::string> defined = definedDynamicSymbols();
    // This check only forbids extra names; the checks after it demand the ones that must be
    // present.
    EXPECT_THAT(defined, IsSubsetOf(allowed));
    EXPECT_THAT(defined, Contains("PF_initPlugin"));
    EXPECT_THAT(defined, Contains("ExitFunc"));
    EXPECT_THAT(defined, Contains("_ZN15UnencodedStringaSERKS_"));
    // C1 is the complete-object and C2 the base-object form of the same constructor. Either may be
    // exported, so one of the two is enough; the same goes for D1 and D2 of the destructor.
    EXPECT_TRUE(defined.count("_ZN15UnencodedStringC1ERKS_") + defined.count("_ZN15UnencodedStringC2ERKS_") >
                0);
    EXPECT_TRUE(defined.count("_ZN15UnencodedStringD1Ev") + defined.count("_ZN15UnencodedStringD2Ev") > 0);
}

using plugintest::recordRegistration;
using plugintest::registration;
using plugintest::registrationResult;

class LoadedModule {
  public:
    // RTLD_NOW resolves every undefined function at load time, so a missing one gives a null
    // handle here instead of ending the process at its first call.
    LoadedModule() : handle(dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule() {
        if (handle != nullptr) dlclose(handle);
    }
    // A copy would close the same handle a second time.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    void* symbol(const char* name) const { return handle == nullptr ? nullptr : dlsym(handle, name); }
    void* handle;
};

TEST(PluginModuleTest, EntryRegistersTheComponentAndAnswersExitFuncUnlessTheAgentRefuses) {
    LoadedModule module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<PluginInitFunction>(module.symbol("PF_initPlugin"));
    auto exitFunc = reinterpret_cast<PluginExitFunction>(module.symbol("ExitFunc"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(exitFunc, nullptr);

    HostServices services{1, 0, &recordRegistration};
    // Each of these answers counts as acceptance, positive ones included; the entry then returns
    // the very address that looking up ExitFunc gave.
    for (int32_t result : {0, 1, 42}) {
        registration = {};
        registrationResult = result;
        EXPECT_EQ(entry(&services), exitFunc) << "agent answered " << result;
        EXPECT_EQ(registration.calls, 1);
    }
    EXPECT_EQ(registration.name, "PServerPlugin");
    EXPECT_EQ(registration.record.interfaceVersion, 1);
    EXPECT_EQ(registration.record.flags, 0);
    EXPECT_EQ(registration.record.maxInstances, 1);

    // A negative answer is the refusal: the entry returns null in place of the exit function.
    registrationResult = -1;
    EXPECT_EQ(entry(&services), nullptr);
    EXPECT_EQ(exitFunc(), 0);
}

TEST(PluginModuleTest, ComponentMadeThroughTheRegisteredFunctionsIsDestroyedAndTheModuleUnloads) {
    {
        // The inner block makes the module unload before it is loaded again below; with both alive
        // at once the second load would only share the first.
        LoadedModule module;
        ASSERT_NE(module.handle, nullptr) << dlerror();
        auto entry = reinterpret_cast<PluginInitFunction>(module.symbol("PF_initPlugin"));
        ASSERT_NE(entry, nullptr);
        HostServices services{1, 0, &recordRegistration};
        registrationResult = 0;
        ASSERT_NE(entry(&services), nullptr);
        void* component = registration.record.createComponent(nullptr);
        ASSERT_NE(component, nullptr);
        static_cast<IComponent*>(component)->initialize();
        static_cast<IComponent*>(component)->finalize();
        // The component's code lives in the module, so it has to be destroyed before the block
        // ends and the module is closed.
        EXPECT_EQ(registration.record.destroyComponent(component), 0);
        EXPECT_EQ(registration.record.destroyComponent(nullptr), 0);
    }
    // Loading again after the unload creates the process-wide objects afresh.
    LoadedModule again;
    EXPECT_NE(again.symbol("PF_initPlugin"), nullptr);
}

}  // namespace
