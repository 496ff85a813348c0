// The table of configuration keys and the nearest-key search for a --set that names none of them.
#include "SettingKeys.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// How many single-letter edits still count as a slip of the hand rather than another key.
constexpr std::size_t kNearEdits = 3;

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string_view nameOf(std::string_view key) {
    const auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

const std::vector<SettingKey>& settingKeys() {
    static const std::vector<SettingKey> keys{
        {"PServer/ReferrerCheck", 0, "true"}, {"PServer/DefaultUIType", 0, "ux"},
        {"Directories/BinPath", 0, ""},       {"PServer/DocumentRoot", 0, "html_docs/"},
        {"PServer/LowPort", 0, "35600"},      {"PServer/HighPort", 0, "35800"},
        {"PServer/AccessLog", 0, "false"},    {"PServer/PreferredPort", 1, "35600"},
    };
    return keys;
}

const SettingKey* findSettingKey(std::string_view key) {
    for (const SettingKey& row : settingKeys()) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

std::vector<std::string> keysNear(std::string_view key) {
    const std::string wanted = lowered(key);
    const std::string wantedName = lowered(nameOf(key));
    std::vector<std::pair<std::size_t, std::string>> near;
    for (const SettingKey& row : settingKeys()) {
        const std::size_t distance = editDistance(wanted, lowered(row.key));
        const std::string name = lowered(nameOf(row.key));
        // A slip of the hand, the right name in the wrong section, or a part of the name ("Port").
        if (distance <= kNearEdits || (wantedName.size() >= 3 && name.find(wantedName) != std::string::npos))
            near.emplace_back(distance, row.key);
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    for (auto& entry : near) keys.push_back(std::move(entry.second));
    return keys;
}

std::string settingDefault(std::string_view key) {
    const SettingKey* row = findSettingKey(key);
    return row != nullptr ? row->defaultValue : "";
}
