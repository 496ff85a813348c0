// Test entry: points the agent's log files at a private temporary directory before anything logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Logger.h"
#include "TestLog.h"
#include "agent/src/plugin/pServerPlugin/UbrixLogger.h"

namespace {
std::string logDirectory;
}

const std::string& testLogDirectory() {
    return logDirectory;
}

std::string pserverLog() {
    if (auto logger = LoggerCache::getInstance().findLogger("pserver")) {
        logger->flush();
    }
    std::ifstream file(logDirectory + "/pserver.log", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string pattern = ::testing::TempDir() + "descriptor_logs_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    logDirectory = pattern;
    Logger::setLogDirectory(logDirectory);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(logDirectory, ignored);
    return result;
}
