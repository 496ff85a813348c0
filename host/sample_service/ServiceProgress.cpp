// One tick of the sample update service: check progress and automatic checks, downloads sharing the
// bandwidth, installs, and what follows when each completes.
#include "ServiceProgress.h"

#include <algorithm>

#include "ServiceDocuments.h"
#include "ServiceText.h"

namespace sample_service {

namespace {

// Starts a due check or moves a running one, never both in one tick: a check started here reports
// 0 percent and counts its first tick on the next call.
void advanceCheck(ServiceState& state, std::vector<ServiceEvent>& events) {
    // A default time point means that no check is scheduled. Without that test it would lie in the
    // past and start a check at once.
    if (!state.checking && state.nextCheck() != Clock::time_point{} && state.now() >= state.nextCheck()) {
        state.checking = true;
        state.checkTicks = 0;
        state.checkProgress = 0;
        events.push_back(checkProgressEvent(0));
    } else if (state.checking) {
        ++state.checkTicks;
        if (state.checkTicks >= kCheckTicks) {
            state.finishCheck("completed", events);
        } else {
            // Whole percent: tick 7 of 20 gives 35. Tick 20 takes the branch above, so the highest
            // value sent from here is 95.
            state.checkProgress = state.checkTicks * 100 / kCheckTicks;
            events.push_back(checkProgressEvent(state.checkProgress));
        }
    }
}

// The simulated bandwidth of one tick.
int64_t bytesPerTick(const ServiceState& state) {
    long long speed = 0;
    parseWholeNumber(state.settings.at("downloadSpeedKBps").value, speed);
    // Multiplies before dividing to keep the fraction of a second: 10000 KBps gives 10000 * 1024 *
    // 100 / 1000 = 1024000 bytes. The result rests on the constant tick, not on the interval the
    // timer was started with.
    return static_cast<int64_t>(speed) * 1024 * kTickMilliseconds / 1000;
}

void advanceDownload(ServiceState& state, UpdateItem& item, int64_t share,
                     std::vector<ServiceEvent>& events) {
    // Capped at the size, so the last share cannot overshoot and completion is an exact match.
    item.bytesDone = std::min(item.size, item.bytesDone + share);
    events.push_back(makeEvent("downloadProgress", "DownloadProgress", [&](pugi::xml_node event) {
        addText(event, "updateItemId", item.id);
        addText(event, "state", "downloading");
        // An update of size 0 counts as complete, which also avoids dividing by zero.
        addNumber(event, "percent", item.size > 0 ? item.bytesDone * 100 / item.size : 100);
        addNumber(event, "bytesDone", item.bytesDone);
        addNumber(event, "size", item.size);
    }));
    if (item.bytesDone < item.size) return;
    item.notice = "Downloaded, ready to install";
    state.record("download", &item, "succeeded", "Downloaded " + std::to_string(item.size) + " bytes");
    state.setState(item, ItemState::Downloaded, events);
    const bool automatic = state.settings.at("installMode").value == "automatic";
    // The licence may have been declined while the download ran, so it is looked at again; without
    // it the update stays Downloaded. The move to Downloaded comes first, so beginInstall starts
    // from a finished download.
    if ((item.installAfterDownload || automatic) && state.eulaAccepted) state.beginInstall(item, events);
}

void advanceInstall(ServiceState& state, UpdateItem& item, std::vector<ServiceEvent>& events) {
    ++item.installTicks;
    // Rounded down: tick 7 of 15 gives 46 percent, tick 15 gives 100 and falls through to the
    // completion below.
    item.installPercent = std::min(100, item.installTicks * 100 / kInstallTicks);
    events.push_back(makeEvent("installProgress", "InstallProgress", [&](pugi::xml_node event) {
        addText(event, "updateItemId", item.id);
        addText(event, "state", "installing");
        addNumber(event, "percent", item.installPercent);
    }));
    if (item.installTicks < kInstallTicks) return;
    // The old version must be saved before it is overwritten, as rollback restores it from here.
    item.previousVersion = item.installedVersion;
    item.installedVersion = item.version;
    item.bytesDone = 0;
    item.notice = item.requiresRestart ? "Installed; restart the computer to finish" : "Installed";
    state.record("install", &item, "succeeded", item.notice);
    state.setState(item, ItemState::Installed, events);
}

}  // namespace

void advanceOneTick(ServiceState& state, std::vector<ServiceEvent>& events) {
    advanceCheck(state, events);
    // Downloads running at the same time share the bandwidth.
    const int downloading = state.countInState(ItemState::Downloading);
    // Fixed once for the whole tick, so a download finishing in the loop does not enlarge the
    // others' shares. Three downloads at 1024000 bytes get 341333 each; the minimum of 1 keeps
    // every download moving.
    const int64_t share = downloading > 0 ? std::max<int64_t>(1, bytesPerTick(state) / downloading) : 0;
    for (auto& item : state.items) {
        // The two branches exclude each other, so an update whose download ends and whose install
        // begins in this pass gets its first install tick on the next one.
        if (item.state == ItemState::Downloading) {
            advanceDownload(state, item, share, events);
        } else if (item.state == ItemState::Installing) {
            advanceInstall(state, item, events);
        }
    }
}

}  // namespace sample_service
