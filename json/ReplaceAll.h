// replaceAll: every occurrence of a text replaced, left to right, none overlapping, and the replacement
// never searched again, so a replacement that holds the searched text, or forms it with what follows, is
// left as written. The one such helper of the tree: the converter's passes, the service proxy's template
// filling and its reply renaming use it. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

// An empty from changes nothing.
void replaceAll(std::string& text, std::string_view from, std::string_view to);
