// The converter's passes as they were written on Boost.Regex, kept as the reference the fuzz target
// holds the regex-free passes to: the same text for every document, or no reference when the regular-
// expression engine gives up. Only the fuzz build compiles it; nothing in the plug-in links it.
#include "reference/RegexXml2Json.h"

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/regex.hpp>
#include <charconv>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "json/JsonElement.h"

namespace {

// Stands for "</" while the text is cut into entries, so a closing tag is one byte, its name and ">".
constexpr char ClosingTagMarker = '\xFE';

// Character data is shielded with these while attributes are rewritten, so that the attribute pattern
// cannot see a space, "=" or quote in text.
const char* const Placeholders[] = {"_jsonconvtemp0_", "_jsonconvtemp1_", "_jsonconvtemp2_",
                                    "_jsonconvtemp3_"};

const boost::regex& spaceBeforeEmptyTagEnd() {
    static const boost::regex pattern("\\s*/>", boost::regex::perl);
    return pattern;
}

const boost::regex& bangConstruct() {
    static const boost::regex pattern("<\\![^>]*>", boost::regex::perl);
    return pattern;
}

const boost::regex& attribute() {
    static const boost::regex pattern(" ([^=]*)=([^ |>]*)", boost::regex::perl);
    return pattern;
}

std::string replaceRegex(const std::string& text, const boost::regex& pattern, const char* format) {
    return boost::regex_replace(text, pattern, format, boost::match_default | boost::format_perl);
}

// Splits at every occurrence of any of the separator characters, runs of separators counting as one;
// empty pieces therefore appear only at the ends.
std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of(separators), boost::token_compress_on);
    return pieces;
}

// Splits at every occurrence of a multi-character separator, keeping every piece, empty ones included.
std::vector<std::string> splitAtText(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t found = text.find(separator); found != std::string::npos;
         found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// "<name attr=v/>" (already without white space before "/>") becomes "<name attr=v></name>".
std::string expandEmptyElementTags(const std::string& text) {
    const std::vector<std::string> pieces = splitAtText(text, "/>");
    std::string result = pieces.front();
    for (std::size_t index = 1; index < pieces.size(); ++index) {
        const std::string& before = pieces[index - 1];
        const std::size_t lastOpen = before.rfind('<');
        const std::string tag = lastOpen == std::string::npos ? before : before.substr(lastOpen + 1);
        const std::string tagName = split(tag, "\t ").front();
        result += "></" + tagName + ">" + pieces[index];
    }
    return result;
}

// Protects spaces, "=" and quotes in the character data in front of every tag.
std::string shieldCharacterData(const std::string& text) {
    std::vector<std::string> pieces = split(text, ">");
    for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
        std::vector<std::string> parts = split(pieces[index], "<");
        std::string& characterData = parts.front();
        boost::replace_all(characterData, " ", Placeholders[0]);
        boost::replace_all(characterData, "=", Placeholders[1]);
        boost::replace_all(characterData, "\"", Placeholders[2]);
        boost::replace_all(characterData, "'", Placeholders[3]);
        pieces[index] = boost::join(parts, "<");
    }
    return boost::join(pieces, ">");
}

std::string unshieldCharacterData(std::string text) {
    boost::replace_all(text, Placeholders[0], " ");
    boost::replace_all(text, Placeholders[1], "=");
    boost::replace_all(text, Placeholders[2], "\"");
    boost::replace_all(text, Placeholders[3], "'");
    return text;
}

// name="value" inside a start tag becomes a child element <name>value</name> placed before the
// element's own content, in attribute order.
std::string attributesToElements(const std::string& text) {
    std::string result = shieldCharacterData(text);
    result = replaceRegex(result, attribute(), "><$1>$2</$1");
    boost::replace_all(result, ">\"", ">");
    boost::replace_all(result, "\"<", "<");
    return unshieldCharacterData(result);
}

std::size_t countMarkers(const std::string& piece) {
    return static_cast<std::size_t>(std::count(piece.begin(), piece.end(), ClosingTagMarker));
}

std::string toLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string joinPath(const std::vector<std::string>& components) {
    std::string path;
    for (const auto& component : components) {
        path += "." + component;
    }
    return path;
}

// The nearest of start and its ancestors whose path is the given one.
std::shared_ptr<JsonElement> findAncestorByPath(std::shared_ptr<JsonElement> start, const std::string& path) {
    for (auto element = std::move(start); element; element = element->getParent()) {
        if (element->getPath() == path) {
            return element;
        }
    }
    return nullptr;
}

std::string normalizeMarkup(std::string xml) {
    xml = replaceRegex(xml, spaceBeforeEmptyTagEnd(), "/>");
    boost::replace_all(xml, "<Downloads xsi:nil=\"true\"/>", "<Downloads>0</Downloads>");
    xml = replaceRegex(xml, bangConstruct(), "");
    xml = replaceRegex(xml, spaceBeforeEmptyTagEnd(), "/>");
    xml = expandEmptyElementTags(xml);
    return attributesToElements(xml);
}

// One pass over the text: no replacement holds a byte that another one looks for, so this is the chain of
// replacements a byte at a time. JSON allows no control character in a string, and a browser's JSON.parse
// refuses the whole reply for one, so those without a short escape are written as \u00XX.
std::string escapeForJson(std::string text) {
    static const char hexDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\b':
                escaped += "\\b";
                break;
            case '\f':
                escaped += "\\f";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    escaped += "\\u00";
                    escaped += hexDigits[static_cast<unsigned char>(c) >> 4];
                    escaped += hexDigits[static_cast<unsigned char>(c) & 0xF];
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

std::vector<std::string> toEntries(const std::string& text) {
    std::string marked = text;
    boost::replace_all(marked, "</", std::string(1, ClosingTagMarker));
    const std::string marker(1, ClosingTagMarker);

    std::vector<std::string> entries;
    std::vector<std::string> openNames;
    int depth = 0;
    for (const std::string& piece : split(marked, "<")) {
        if (piece.empty()) {
            continue;
        }
        const std::vector<std::string> gtParts = split(piece, ">");
        const std::string& name = gtParts.front();
        openNames.push_back(name);
        ++depth;

        const std::string head = split(piece, marker.c_str()).front();
        const bool closesAtOnce = gtParts.size() > 1 && gtParts[1] == marker + name;
        entries.push_back(std::to_string(depth) + "<" + (closesAtOnce ? head + "{}" : head));

        // Closing tags ride on the piece of the element they follow; each one that closes the
        // innermost open element takes it off the stack.
        std::size_t closings = countMarkers(piece);
        while (!openNames.empty() && closings > 0 &&
               piece.find(marker + openNames.back() + ">") != std::string::npos) {
            openNames.pop_back();
            --depth;
            --closings;
        }
    }
    return entries;
}

std::string decodeEntities(std::string text) {
    boost::replace_all(text, "&quot;", "\\\"");
    boost::replace_all(text, "&amp;", "&");
    boost::replace_all(text, "&apos;", "'");
    boost::replace_all(text, "&lt;", "<");
    boost::replace_all(text, "&gt;", ">");
    return text;
}

std::string entriesToJson(const std::vector<std::string>& entries) {
    std::vector<std::string> path;
    int previousDepth = -1;
    std::shared_ptr<JsonElement> current;
    std::vector<std::shared_ptr<JsonElement>> topLevel;

    for (const std::string& entry : entries) {
        const std::vector<std::string> ltParts = split(entry, "<");
        if (ltParts.size() < 2) {
            continue;
        }
        int depth = 0;
        const std::string& depthText = ltParts[0];
        if (std::from_chars(depthText.data(), depthText.data() + depthText.size(), depth).ec != std::errc()) {
            continue;
        }
        const std::string name = toLowerAscii(split(ltParts[1], ">").front());
        const std::vector<std::string> gtParts = split(entry, ">");
        const std::string text = gtParts.size() > 1 ? gtParts[1] : std::string();

        if (previousDepth >= depth) {
            const auto drop = std::min(path.size(), static_cast<std::size_t>(previousDepth - depth + 1));
            path.resize(path.size() - drop);
        }
        path.push_back(name);
        const std::string elementPath = joinPath(path);
        const std::string parentPath = joinPath(std::vector<std::string>(path.begin(), path.end() - 1));
        previousDepth = depth;

        if (parentPath.empty()) {
            current = std::make_shared<JsonElement>(name, elementPath);
            topLevel.push_back(current);
            continue;
        }
        if (!current) {
            return "";
        }
        // An element whose text was taken as a value has no node, so whatever is nested in it (mixed
        // content) finds no parent and is dropped.
        const std::shared_ptr<JsonElement> parent = findAncestorByPath(current, parentPath);
        if (!parent) {
            continue;
        }
        if (!text.empty()) {
            const std::string value = text == "{}" ? text : "\"" + text + "\"";
            parent->addValue("\"" + name + "\":" + decodeEntities(value));
            continue;
        }
        auto element = std::make_shared<JsonElement>(name, elementPath, parent);
        if (parent->markRepeatedChild(element)) {
            element->setAnonymous(true);
            parent->setArray(true);
        }
        parent->addChild(element);
        current = element;
    }

    std::string json = "{";
    for (const auto& element : topLevel) {
        json += element->toJson();
    }
    if (json.back() == ',') {
        json.pop_back();
    }
    return json + "}";
}

}  // namespace

std::optional<std::string> regexReferenceJson(const std::string& xml) {
    try {
        return entriesToJson(toEntries(escapeForJson(normalizeMarkup(xml))));
    } catch (const std::runtime_error&) {
        // Boost.Regex gives up on a match it finds too costly (a start tag with a long run of blanks and
        // no "="): no text to compare with.
        return std::nullopt;
    }
}
