// The default folders after the XDG base directory rules: each variable when it is an absolute path,
// else the place below the home folder; the runtime folder's two fall-backs.
#include <gtest/gtest.h>

#include <map>

#include "UserPlaces.h"

namespace {

// A table of cases drives userPlacesFrom, which gets its surroundings through arguments: a lookup
// for environment variables, the user id 1000, a source for the password database's home folder
// and a check on a folder. Each row supplies the answers to these callbacks and the three folders
// expected back. The result therefore does not depend on who runs the test or on which folders
// exist.
struct Row {
    const char* why;
    std::map<std::string, std::string> environment;
    std::string passwordHome;
    bool runUserFolderIsOurs;
    agenthost::UserPlaces expected;
};

TEST(UserPlacesTest, FollowsTheXdgRules) {
    // Some rows also offer a source that has to lose: "/ignored" is the password database's home
    // although HOME is usable, and the row with every variable says yes to the /run/user folder
    // although XDG_RUNTIME_DIR wins. The value "/x/state/" shows that a trailing slash is not
    // doubled in the result.
    const Row rows[] = {
        {"only HOME",
         {{"HOME", "/home/ann"}},
         "/ignored",
         false,
         {"/home/ann/.config/pserver", "/home/ann/.local/state/pserver", "/home/ann/.local/state/pserver"}},
        {"every variable",
         {{"HOME", "/home/ann"},
          {"XDG_CONFIG_HOME", "/x/conf"},
          {"XDG_STATE_HOME", "/x/state/"},
          {"XDG_RUNTIME_DIR", "/x/run"}},
         "",
         true,
         {"/x/conf/pserver", "/x/state/pserver", "/x/run/pserver"}},
        {"relative and empty values are ignored",
         {{"HOME", "/home/ann"},
          {"XDG_CONFIG_HOME", "conf"},
          {"XDG_STATE_HOME", ""},
          {"XDG_RUNTIME_DIR", "run"}},
         "",
         false,
         {"/home/ann/.config/pserver", "/home/ann/.local/state/pserver", "/home/ann/.local/state/pserver"}},
        {"no XDG_RUNTIME_DIR: the user's folder under /run/user",
         {{"HOME", "/home/ann"}},
         "",
         true,
         {"/home/ann/.config/pserver", "/home/ann/.local/state/pserver", "/run/user/1000/pserver"}},
        {"no HOME: the password database",
         {},
         "/var/lib/ann",
         false,
         {"/var/lib/ann/.config/pserver", "/var/lib/ann/.local/state/pserver",
          "/var/lib/ann/.local/state/pserver"}},
        {"a relative HOME is no home",
         {{"HOME", "ann"}},
         "/srv/ann",
         false,
         {"/srv/ann/.config/pserver", "/srv/ann/.local/state/pserver", "/srv/ann/.local/state/pserver"}},
    };
    for (const Row& row : rows) {
        std::string askedFolder;
        const agenthost::UserPlaces places = agenthost::userPlacesFrom(
            [&](const char* name) -> const char* {
                const auto found = row.environment.find(name);
                // A variable missing from the map gives null, as getenv does, which keeps it
                // distinct from one set to an empty value. The pointer refers into the row's map
                // and so stays valid during the call.
                return found == row.environment.end() ? nullptr : found->second.c_str();
            },
            1000, [&] { return row.passwordHome; },
            [&](const std::string& folder) {
                askedFolder = folder;
                return row.runUserFolderIsOurs;
            });
        EXPECT_EQ(places.configDirectory, row.expected.configDirectory) << row.why;
        EXPECT_EQ(places.stateDirectory, row.expected.stateDirectory) << row.why;
        EXPECT_EQ(places.runtimeDirectory, row.expected.runtimeDirectory) << row.why;
        // The folder check need not be called when XDG_RUNTIME_DIR already decides, so the path is
        // compared only if one was asked for; it has to contain the user id passed above.
        if (!askedFolder.empty()) EXPECT_EQ(askedFolder, "/run/user/1000") << row.why;
    }
}

}  // namespace
