// A process that uses the configuration store the way the agent does, for tests that kill it or starve
// it: "loop" writes settings until it is killed and says on standard output what it is about to write
// and what each write returned; "write" makes one write (optionally under a file size limit) and prints
// its result and what the store reads afterwards. Single-threaded; each report is one line on a pipe.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ConfigurationManager.h"
#include "Logger.h"

namespace {

void report(const std::string& line) {
    const std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (result <= 0) std::_Exit(4);
        written += static_cast<size_t>(result);
    }
}

// A value no other write of the run shares, and whose every byte depends on the write it belongs to, so
// that a mixture of two values can never equal either of them.
std::string valueFor(unsigned long long sequence, unsigned seed, size_t length) {
    std::string value = std::to_string(seed) + "." + std::to_string(sequence) + ":";
    if (value.size() < length) value.append(length - value.size(), static_cast<char>('a' + sequence % 26));
    return value + ":" + std::to_string(length);
}

// Writes forever (until killed): both scopes, values of changing length, now and then a new key.
// Reports "W <scope> <key> <value>" before each write and "C" (stored) or "F" (refused) after it.
int loop(unsigned seed) {
    ConfigurationManager* stores[2] = {ConfigurationManager::getDefaultInstance(MachineScope),
                                       ConfigurationManager::getDefaultInstance(UserScope)};
    std::vector<std::string> keys[2];
    for (int scope = 0; scope < 2; ++scope) {
        for (int index = 0; index < 6; ++index) keys[scope].push_back("Crash/Key" + std::to_string(index));
        // Opening each store is what clears the temporaries of earlier, killed writers.
        std::string ignored;
        stores[scope]->readValue(keys[scope][0], ignored);
    }
    report("R");
    std::mt19937 random(seed);
    for (unsigned long long sequence = 0; sequence < 100000000ULL; ++sequence) {
        const int scope = static_cast<int>(random() % 2);
        std::string key;
        if (random() % 16 == 0) {
            key = "New" + std::to_string(seed) + "/Key" + std::to_string(sequence);
            keys[scope].push_back(key);
        } else {
            key = keys[scope][random() % keys[scope].size()];
        }
        const std::string value = valueFor(sequence, seed, 1 + random() % 3000);
        report("W " + std::to_string(scope) + " " + key + " " + value);
        report(stores[scope]->writeValue(key, value) == 0 ? "C" : "F");
    }
    return 0;
}

// One write of a value of the given length, under a file size limit when one is given.
int writeOnce(int scope, const std::string& key, size_t length, long sizeLimit) {
    if (sizeLimit > 0) {
        // Ignored, the signal would end the process; the write then fails with EFBIG instead.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(sizeLimit), static_cast<rlim_t>(sizeLimit)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    }
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance(static_cast<Scope>(scope));
    report("result " + std::to_string(store->writeValue(key, valueFor(1, 1, length))));
    std::string value;
    report(store->readValue(key, value) == 0 ? "read " + value : "unset");
    return 0;
}

}  // namespace

// config_store_child loop CONFIG_DIR LOG_DIR SEED
// config_store_child write CONFIG_DIR LOG_DIR SCOPE KEY VALUE_LENGTH [FILE_SIZE_LIMIT]
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s loop|write CONFIG_DIR LOG_DIR ...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    ConfigurationManager::setConfigDirectory(argv[2]);
    Logger::setLogDirectory(argv[3]);
    if (mode == "loop") return loop(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    if (mode == "write" && argc >= 7) {
        return writeOnce(std::atoi(argv[4]), argv[5], std::strtoul(argv[6], nullptr, 10),
                         argc >= 8 ? std::atol(argv[7]) : 0);
    }
    std::fprintf(stderr, "%s: unknown mode or missing arguments\n", argv[0]);
    return 2;
}
