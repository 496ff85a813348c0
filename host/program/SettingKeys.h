// The configuration store's keys the agent and its plug-in read, with their scope and default: the one
// table the agent checks a --set against, prints in --help, and the manual page and README list.
// Read-only; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SettingKey {
    const char* key;
    int scope;  // 0: machine.conf (and --set), 1: user.conf
    const char* defaultValue;
};

// Every key, in the order README's configuration table lists them.
const std::vector<SettingKey>& settingKeys();

// The key's row, or null when it is none of them (keys are matched exactly, letter case included).
const SettingKey* findSettingKey(std::string_view key);

// The keys a mistyped key could have meant: those within a few edits of it, ignoring letter case, or
// whose name after the slash holds its name; nearest first.
std::vector<std::string> keysNear(std::string_view key);

// The default of a key of the table (empty for one without a default).
std::string settingDefault(std::string_view key);
