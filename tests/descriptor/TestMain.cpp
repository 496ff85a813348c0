// Test entry: points the agent's log files at a private temporary directory before anything logs.
#include <gtest/gtest.h>

#include <string>

#include "Logger.h"
#include "TestLog.h"
#include "logging/UbrixLogger.h"
#include "tests/support/TemporaryFolder.h"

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
    return testsupport::readFile(logDirectory + "/pserver.log");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const testsupport::TemporaryFolder logs("descriptor-logs");
    logDirectory = logs.path().string();
    Logger::setLogDirectory(logDirectory);
    return RUN_ALL_TESTS();
}
