// Locating the installed plug-in and interface next to the running program through /proc/self/exe, which
// names the program's real file even when it was started through a link or a relative path.
#include "InstalledFiles.h"

#include <filesystem>

namespace {

std::filesystem::path programFolder() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return ".";
    return executable.parent_path();
}

std::string normal(const std::filesystem::path& path) {
    return path.lexically_normal().string();
}

}  // namespace

std::string installedPluginPath() {
    const std::filesystem::path folder = programFolder();
    const std::filesystem::path installed = folder / PSERVER_PLUGIN_FROM_PROGRAM;
    std::error_code error;
    if (std::filesystem::is_regular_file(installed, error)) return normal(installed);
    return normal(folder.parent_path() / "lib" / "pServerPlugin.so");
}

std::string installedInterfaceFolder() {
    const std::filesystem::path installed = programFolder() / PSERVER_INTERFACE_FROM_PROGRAM;
    std::error_code error;
    if (!std::filesystem::is_directory(installed, error)) return {};
    std::string folder = normal(installed);
    if (folder.back() != '/') folder += '/';
    return folder;
}
