// dlopen-based plug-in loading. The registration record passed to registerComponent lives only during
// that call, so the agent copies it there; PF_initPlugin runs on the main thread, so the copy needs no lock.
#include "PluginHost.h"

#include <dlfcn.h>

#include <exception>
#include <optional>

namespace {

struct RecordedRegistration {
    std::string componentName;
    ComponentRegistration registration;
};

// Carries the registration from the callback back to load, which empties it before calling the
// plug-in and reads it afterwards. Empty after that call means nothing was registered.
std::optional<RecordedRegistration> recordedRegistration;

// Returns 0 when the record is taken and -1 when it is refused. Both functions are required here
// because createComponent and unload later call them without a check.
int32_t registerComponent(const char* componentName, ComponentRegistration* registration) {
    if (componentName == nullptr || registration == nullptr || registration->createComponent == nullptr ||
        registration->destroyComponent == nullptr) {
        return -1;
    }
    // One component per plug-in: the first registration stands.
    if (recordedRegistration) return -1;
    recordedRegistration = RecordedRegistration{componentName, *registration};
    return 0;
}

// dlerror gives null when no error is pending, and a string cannot be built from null, hence the
// fallback.
std::string lastDlError(const char* fallback) {
    const char* text = dlerror();
    return text != nullptr ? text : fallback;
}

}  // namespace

PluginHost::~PluginHost() {
    unload();
}

// A failure past dlopen leaves the library open and any exit function stored; unload, called
// directly or by the destructor, cleans up after it.
bool PluginHost::load(const std::string& path, std::string& error) {
    dlerror();
    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
    // call; RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded later.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        error = "cannot load plug-in: " + lastDlError(path.c_str());
        return false;
    }
    dlerror();
    void* entry = dlsym(library_, "PF_initPlugin");
    if (entry == nullptr) {
        error = "plug-in " + path + " has no PF_initPlugin entry";
        return false;
    }
    auto initPlugin = reinterpret_cast<PluginInitFunction>(entry);

    // A local of this call, so the pointer handed to the plug-in is valid only until load returns.
    HostServices services{1, 0, &registerComponent};
    // A record left by an earlier load would make registerComponent refuse the new one and would
    // pass for this plug-in's own.
    recordedRegistration.reset();
    // Stored before the checks below so that unload still runs the exit function when no component
    // was registered.
    exitFunction_ = initPlugin(&services);
    if (!recordedRegistration) {
        error = "plug-in " + path + " registered no component";
        return false;
    }
    if (exitFunction_ == nullptr) {
        error = "plug-in " + path + " reported a failed registration (PF_initPlugin returned null)";
        return false;
    }
    componentName_ = recordedRegistration->componentName;
    registration_ = recordedRegistration->registration;
    return true;
}

// Needs a successful load. A factory that throws or returns null leaves component_ null, so unload
// then skips finalize and destroy.
bool PluginHost::createComponent(std::string& error) {
    try {
        component_ = static_cast<IComponent*>(registration_.createComponent(nullptr));
    } catch (const std::exception& exception) {
        error = "component " + componentName_ + " could not be created: " + exception.what();
        return false;
    } catch (...) {
        error = "component " + componentName_ + " could not be created";
        return false;
    }
    if (component_ == nullptr) {
        error = "component " + componentName_ + " could not be created";
        return false;
    }
    return true;
}

// Needs a created component, since the pointer is not checked. If either step throws, started_
// stays false: stopComponent then does nothing, while unload still finalizes and destroys the
// component.
bool PluginHost::startComponent(std::string& error) {
    try {
        component_->initialize();
        component_->start();
        started_ = true;
        return true;
    } catch (const std::exception& exception) {
        error = "component " + componentName_ + " failed to start: " + exception.what();
    } catch (...) {
        error = "component " + componentName_ + " failed to start";
    }
    return false;
}

void PluginHost::stopComponent() {
    if (component_ == nullptr || !started_) return;
    // Cleared before the call so that stop is not run a second time, even if it throws.
    started_ = false;
    component_->stop();
}

// The order matters: the component's code and the exit function live in the library, so dlclose
// comes last. Each pointer is nulled once dealt with, which lets the destructor call this again
// after an explicit unload.
void PluginHost::unload() {
    if (component_ != nullptr) {
        component_->finalize();
        registration_.destroyComponent(component_);
        component_ = nullptr;
    }
    if (exitFunction_ != nullptr) {
        exitFunction_();
        exitFunction_ = nullptr;
    }
    if (library_ != nullptr) {
        dlclose(library_);
        library_ = nullptr;
    }
}
