// The default folders after the XDG base directory rules: each variable when it is an absolute path,
// else the place below the home folder; the runtime folder's two fall-backs, taken when a place is
// missing or fails the folder test.
#include <gtest/gtest.h>

#include <map>

#include "UserPlaces.h"

namespace {

using Environment = std::map<std::string, std::string>;

// The returned function keeps a reference to the map, and the pointers it hands out point into the
// map's strings, so the map must outlive both. A name not in the map gives null, as getenv does,
// while a variable set to nothing gives an empty string; the rows use both cases.
std::function<const char*(const char*)> variables(const Environment& environment) {
    return [&environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    };
}

// Each row gives the function a set of variables and a home folder from the password database, and
// compares both folders. In the second row XDG_STATE_HOME ends in a slash, and the expected
// "/x/state/pserver" has just one there.
TEST(UserPlacesTest, FollowsTheXdgRules) {
    const struct {
        const char* why;
        Environment environment;
        // What the password database callback answers. The "/ignored" in the first row would show
        // up in the result if this home were preferred to a usable HOME.
        std::string passwordHome;
        agenthost::UserPlaces expected;
    } rows[] = {
        {"only HOME",
         {{"HOME", "/home/ann"}},
         "/ignored",
         {"/home/ann/.config/pserver", "/home/ann/.local/state/pserver"}},
        {"every variable",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_STATE_HOME", "/x/state/"}},
         "",
         {"/x/conf/pserver", "/x/state/pserver"}},
        {"relative and empty values are ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_STATE_HOME", ""}},
         "",
         {"/home/ann/.config/pserver", "/home/ann/.local/state/pserver"}},
        {"no HOME: the password database",
         {},
         "/var/lib/ann",
         {"/var/lib/ann/.config/pserver", "/var/lib/ann/.local/state/pserver"}},
        {"a relative HOME is no home",
         {{"HOME", "ann"}},
         "/srv/ann",
         {"/srv/ann/.config/pserver", "/srv/ann/.local/state/pserver"}},
    };
    for (const auto& row : rows) {
        const agenthost::UserPlaces places =
            agenthost::userPlacesFrom(variables(row.environment), [&] { return row.passwordHome; });
        EXPECT_EQ(places.configDirectory, row.expected.configDirectory) << row.why;
        EXPECT_EQ(places.stateDirectory, row.expected.stateDirectory) << row.why;
    }
}

// The folder test is passed in as a function, so no row depends on the folders or accounts of the
// machine that runs it.
TEST(UserPlacesTest, TheRuntimeFolderPassesOverPlacesThatFailTheFolderTest) {
    const std::string state = "/home/ann/.local/state/pserver";
    const struct {
        const char* why;
        Environment environment;
        // The reason must reappear word for word in the warning when the refused folder came from
        // XDG_RUNTIME_DIR; a refused /run/user/1000 adds no warning.
        std::map<std::string, std::string> refusals;  // folder -> why it fails; a folder not named passes
        std::string expected;
        std::vector<std::string> warnings;
    } rows[] = {
        {"XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", "/x/run"}}, {}, "/x/run/pserver", {}},
        {"no XDG_RUNTIME_DIR: the user's folder under /run/user", {}, {}, "/run/user/1000/pserver", {}},
        {"a relative XDG_RUNTIME_DIR is ignored without a word",
         {{"XDG_RUNTIME_DIR", "run"}},
         {},
         "/run/user/1000/pserver",
         {}},
        {"no /run/user folder of the user's: the state folder",
         {},
         {{"/run/user/1000", "it does not exist"}},
         state,
         {}},
        {"an XDG_RUNTIME_DIR of another account is ignored, with a warning",
         {{"XDG_RUNTIME_DIR", "/tmp/shared"}},
         {{"/tmp/shared", "it belongs to nobody (uid 65534), not to ann (uid 1000)"}},
         "/run/user/1000/pserver",
         {"XDG_RUNTIME_DIR /tmp/shared is ignored: it belongs to nobody (uid 65534), not to ann (uid 1000)"}},
        {"both fail: the state folder",
         {{"XDG_RUNTIME_DIR", "/tmp"}},
         {{"/tmp", "others than its owner may write in it (mode 1777)"},
          {"/run/user/1000", "it does not exist"}},
         state,
         {"XDG_RUNTIME_DIR /tmp is ignored: others than its owner may write in it (mode 1777)"}},
    };
    for (const auto& row : rows) {
        // Every folder put to the test, with its flag, kept so that the flags can be checked after
        // the call.
        std::vector<std::pair<std::string, bool>> asked;
        // The user id 1000 leads to /run/user/1000. The state folder is the last resort and comes
        // back unchanged, since it already ends in "pserver", whereas the other two places get
        // "/pserver" added.
        const agenthost::RuntimePlace place = agenthost::runtimePlaceFrom(
            variables(row.environment), 1000, state, [&](const std::string& folder, bool make) {
                asked.emplace_back(folder, make);
                // An empty answer means that the folder passes. With /tmp and /run/user/1000 both
                // refused, both lookups give a reason and the state folder is left.
                const auto found = row.refusals.find(folder);
                return found == row.refusals.end() ? std::string() : found->second;
            });
        EXPECT_EQ(place.directory, row.expected) << row.why;
        // The whole list is compared, so a warning too many fails the row as surely as a missing
        // one; the relative XDG_RUNTIME_DIR must give none.
        EXPECT_EQ(place.warnings, row.warnings) << row.why;
        // The variable's folder may be made; /run/user/<uid> is the login manager's to make.
        for (const auto& [folder, make] : asked)
            EXPECT_EQ(make, folder != "/run/user/1000") << row.why << folder;
    }
}

}  // namespace
