// Xml2Json: turns one XML document text from the update service into the JSON text the UI's scripts
// read. Not an XML parser: a fixed sequence of pattern and string rewrites (the patterns written out as
// scans), a cut into flat (depth, name, text) entries, and a JsonElement tree rebuilt from them.
// Each step and its quirks are part of what clients rely on. No state: use a converter on any thread.
#pragma once

#include <string>
#include <vector>

class Xml2Json {
  public:
    virtual ~Xml2Json();

    // The JSON text for the document, or the empty text when no tree can be built from it. Never throws
    // for bad input; time and memory grow with the document's size alone.
    // Plain nested elements, the update service's own documents, take a one-pass route that gives the
    // same text (json/Xml2JsonFast.h); every other document runs the passes of convertStepByStep.
    std::string convert(std::string xml);
    // The passes one by one, for any document: the reference the one-pass route is checked against.
    static std::string convertStepByStep(std::string xml);

    // The stages of convert, in the order it runs them; public so that each can be checked on its own.
    // Steps 1 to 6: empty-element tags expanded, "<!" constructs dropped, attributes made child elements.
    static std::string normalizeMarkup(std::string xml);
    // Step 7: backslash, double quote and control characters escaped for a JSON string.
    static std::string escapeForJson(std::string text);
    // Step 9: entries "<depth><<name>><text>", text "{}" for an element closed at once, empty for one
    // that holds elements.
    static std::vector<std::string> toEntries(const std::string& text);
    // Steps 10 and 11: the tree built from the entries and written; empty when it cannot be built.
    static std::string entriesToJson(const std::vector<std::string>& entries);
    // The entity decoding applied to a value text.
    static std::string decodeEntities(std::string text);
};
