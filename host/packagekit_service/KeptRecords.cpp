// The PackageKit service's kept records: "name=value" lines, an action as tab-separated fields.
// Written as the agent's configuration store writes its files: temporary, fsync, rename, fsync of the
// folder.
#include "KeptRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServiceText.h"

namespace packagekit_service {

namespace {

using update_service::Clock;

// A field on one line: tabs and line ends would split it.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

long long seconds(Clock::time_point point) {
    // Fractions of a second are dropped, so a time written at 12.9 s reads back as 12 s.
    return std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count();
}

std::vector<std::string> splitTabs(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // getline reports no empty field after a final tab, so it is added here: "a\t" gives "a" and
    // "". Without this, an action whose details are empty would come back with seven fields and be
    // skipped by the reader.
    if (!text.empty() && text.back() == '\t') fields.emplace_back();
    return fields;
}

bool syncAndClose(int fd) {
    const bool synced = ::fsync(fd) == 0;
    // close runs first in the expression, so the descriptor is released even when fsync failed.
    return ::close(fd) == 0 && synced;
}

}  // namespace

KeptRecords readKeptRecords(const std::string& file) {
    KeptRecords records;
    std::ifstream in(file);
    std::string line;
    // A file that cannot be opened ends this loop at once and gives the records as constructed,
    // with no error reported.
    while (std::getline(in, line)) {
        // The first '=' splits the line, so a value may itself contain '='. Lines without one,
        // such as the heading the writer puts first, are skipped.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        long long number = 0;
        if (name == "hidden" && !value.empty()) {
            records.hidden.insert(value);
        } else if (name == "remindAt" && update_service::parseWholeNumber(value, number)) {
            records.remindAt = Clock::time_point(std::chrono::seconds(number));
        } else if (name.rfind("setting.", 0) == 0) {
            // 8 is the length of "setting.", so "setting.a=1" stores "1" under "a"; a later line
            // with the same key replaces it.
            records.settings[name.substr(8)] = value;
        } else if (name == "action") {
            const auto fields = splitTabs(value);
            if (fields.size() != 8 || !update_service::parseWholeNumber(fields[1], number)) continue;
            update_service::Action action;
            long long id = 0;
            update_service::parseWholeNumber(fields[0], id);
            action.id = id;
            action.time = Clock::time_point(std::chrono::seconds(number));
            action.type = fields[2];
            action.updateItemId = fields[3];
            action.title = fields[4];
            action.version = fields[5];
            action.result = fields[6];
            action.details = fields[7];
            records.actions.push_back(action);
        }
    }
    return records;
}

bool writeKeptRecords(const std::string& file, const KeptRecords& records, std::string& error) {
    std::ostringstream out;
    out << "# The PackageKit update service's records, kept by pserver-agent; rewritten whole.\n";
    for (const auto& id : records.hidden) out << "hidden=" << oneLine(id) << '\n';
    // A time at the clock's epoch counts as no reminder and gets no line.
    if (records.remindAt != Clock::time_point{}) out << "remindAt=" << seconds(records.remindAt) << '\n';
    for (const auto& [key, value] : records.settings)
        out << "setting." << key << '=' << oneLine(value) << '\n';
    for (const auto& action : records.actions) {
        // The order of these eight fields must match the indexes 0 to 7 in readKeptRecords.
        out << "action=" << action.id << '\t' << seconds(action.time) << '\t' << oneLine(action.type) << '\t'
            << oneLine(action.updateItemId) << '\t' << oneLine(action.title) << '\t'
            << oneLine(action.version) << '\t' << oneLine(action.result) << '\t' << oneLine(action.details)
            << '\n';
    }
    const std::string text = out.str();
    const std::filesystem::path path(file);
    // The temporary file lies beside the target, so the rename stays on one file system and
    // replaces the old file in one step. mkstemp writes the name it chose into this string.
    std::string temporary = file + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    bool written = true;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        // A write cut off by a signal is repeated from the same offset; a short write only
        // advances done.
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        if (written) done += static_cast<size_t>(count);
    }
    // Kept because fsync and close may overwrite the errno of a failed write.
    const int saved = errno;
    // The descriptor is closed first in every case; the rename happens only when writing, fsync
    // and close all succeeded, so a failure leaves the earlier file untouched.
    if (!syncAndClose(fd) || !written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        error = "cannot write " + file + ": " + std::strerror(written ? errno : saved);
        ::unlink(temporary.c_str());
        return false;
    }
    const int folder =
        ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    // Makes the rename itself last through a power loss. Its result does not count, as the new
    // file is already in place.
    if (folder >= 0) syncAndClose(folder);
    return true;
}

}  // namespace packagekit_service
