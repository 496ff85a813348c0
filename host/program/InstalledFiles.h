// The files the agent program ships with, found from the program's own location so that one build runs
// under any prefix (/usr, /opt/pserver, a temporary folder) and from its build tree alike. The relative
// paths of the installed layout come from the build (PSERVER_PLUGIN_FROM_PROGRAM and
// PSERVER_INTERFACE_FROM_PROGRAM, relative to the program's folder). Reads the file system; any thread.
#pragma once

#include <string>

// The installed plug-in when it is there, else the one the build tree puts in <build>/lib.
std::string installedPluginPath();

// The installed interface folder (with a trailing '/'), or empty when the program does not run from an
// installed tree (the plug-in then keeps its own default).
std::string installedInterfaceFolder();
