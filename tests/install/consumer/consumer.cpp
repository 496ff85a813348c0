// Uses the installed host library through its installed headers: a setting written and read back, and
// a message identifier, so that the link and the run both prove the package is whole.
#include <ConfigurationManager.h>
#include <UUId.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer CONFIG_DIR\n";
        return 2;
    }
    ConfigurationManager::setConfigDirectory(argv[1]);
    ConfigurationManager* machine = ConfigurationManager::getDefaultInstance(MachineScope);
    if (machine->writeValue("Consumer/Greeting", "installed") != 0) return 1;
    std::string value;
    if (machine->readValue("Consumer/Greeting", value) != 0 || value != "installed") return 1;
    std::cout << "read " << value << " id " << UUId().getValue() << "\n";
    return 0;
}
