// What the plug-in's "pserver" logger wrote during this test process: each process logs into its own
// fresh directory, set up by TestMain.cpp before any test runs.
#pragma once

#include <string>

const std::string& testLogDirectory();
// The whole "pserver.log" written so far (empty when nothing was logged).
std::string pserverLog();
