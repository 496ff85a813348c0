// The one-pass form of Xml2Json for the documents the update service writes: plain nested elements,
// without attributes, declarations, comments, empty-element tags or white space between tags. For such
// a document it builds the same JsonElement tree the step-by-step passes build and so writes the same
// text; anything else it declines, and Xml2Json runs its passes. No state: any thread may call it.
#pragma once

#include <optional>
#include <string>

// The JSON text of the document, or nothing when the document is not of the kind described above.
std::optional<std::string> convertPlainElements(const std::string& xml);
