// Calls to PackageKit over sd-bus. Every call waits at most kCallTimeout: a daemon that hangs or is
// being started by activation cannot hold the service longer than that.
#include "PackageKitBus.h"

#include <algorithm>
#include <cstring>

namespace packagekit_service {

namespace {

// sd_bus_call() takes its limit in microseconds, so 10'000'000 is ten seconds. Handlers call under
// the service's mutex, so a stuck daemon also holds up the D-Bus thread for that long.
constexpr uint64_t kCallTimeoutMicroseconds = 10'000'000;

}  // namespace

// Writes one "as" argument. An empty list still opens and closes the container, because the
// method's signature needs the array. A negative result from opening or appending ends the work
// and is passed on.
int appendStrings(sd_bus_message* message, const std::vector<std::string>& texts) {
    int result = sd_bus_message_open_container(message, 'a', "s");
    for (const auto& text : texts) {
        if (result < 0) return result;
        result = sd_bus_message_append(message, "s", text.c_str());
    }
    return result < 0 ? result : sd_bus_message_close_container(message);
}

// A failure while building the message skips the call but leaves by the same path, so the message
// and the error are released either way. *reply is set on success only.
CallError callPackageKit(sd_bus* bus, const std::string& path, const char* interface, const char* member,
                         const Arguments& arguments, sd_bus_message** reply) {
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(bus, &call, kPackageKitName, path.c_str(), interface, member);
    if (result >= 0 && arguments) result = arguments(call);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    if (result >= 0) result = sd_bus_call(bus, call, kCallTimeoutMicroseconds, &error, &answer);
    sd_bus_message_unref(call);
    CallError failure;
    if (result < 0) {
        failure.name = error.name != nullptr ? error.name : "";
        // Local failures such as a timeout may carry no D-Bus error text; sd-bus returns a
        // negative errno, hence the sign change for strerror().
        failure.message = error.message != nullptr ? error.message : std::string(strerror(-result));
        if (failure.name.empty() && failure.message.empty()) failure.message = "D-Bus call failed";
    }
    sd_bus_error_free(&error);
    if (reply != nullptr && result >= 0) {
        *reply = answer;
    } else {
        sd_bus_message_unref(answer);
    }
    return failure;
}

std::string packageKitOwner(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string owner;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &error, &reply, "s", kPackageKitName) >= 0) {
        const char* name = nullptr;
        // The string read points into reply, so it is copied before the message is released.
        if (sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) owner = name;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owner;
}

bool packageKitActivatable(sd_bus* bus) {
    char** names = nullptr;
    char** activatable = nullptr;
    bool found = false;
    if (sd_bus_list_names(bus, &names, &activatable) >= 0 && activatable != nullptr) {
        for (char** name = activatable; *name != nullptr; ++name) {
            if (std::string(*name) == kPackageKitName) found = true;
        }
    }
    // sd_bus_list_names() hands both arrays and their strings to the caller, so the unused list of
    // running names must be freed too.
    for (char** list : {names, activatable}) {
        if (list == nullptr) continue;
        for (char** name = list; *name != nullptr; ++name) free(*name);
        free(list);
    }
    return found;
}

}  // namespace packagekit_service
