// The converter's step-by-step passes on Boost.Regex, as they were before the patterns became scans:
// the fuzz target's reference. Pure; any thread.
#pragma once

#include <optional>
#include <string>

// The JSON text of those passes, or nothing when Boost.Regex refuses the document as too costly.
std::optional<std::string> regexReferenceJson(const std::string& xml);
