// Host side: hands libagenthost the folders the agent program made and checked, so that the
// configuration store and the log files use the very folders whose test the program reported on, held
// open from then on. A program that sets the folders by path instead (Logger::setLogDirectory,
// ConfigurationManager::setConfigDirectory) has them checked at their first use. Any thread.
#pragma once

#include <memory>

#include "AgentHostApi.h"
#include "PrivateFolder.h"

namespace agenthost {

AGENTHOST_API void useLogFolder(std::shared_ptr<const PrivateFolder> folder);
AGENTHOST_API void useConfigFolder(std::shared_ptr<const PrivateFolder> folder);

}  // namespace agenthost
