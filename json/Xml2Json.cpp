// Xml2Json: the step-by-step rewrite of an update-service XML document into JSON. The order of the
// steps and their quirks are what the UI's scripts were written against, so each step stays a plain,
// separate pass over the whole text. The three pattern rewrites are written out as scans that match
// exactly what their Perl-syntax patterns match, left to right, none overlapping; no regular-expression
// library is loaded (the one used before brought ICU into the agent). No state: any thread may convert.
#include "json/Xml2Json.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "json/JsonElement.h"
#include "json/ReplaceAll.h"
#include "json/Xml2JsonFast.h"

namespace {

// Stands for "</" while the text is cut into entries, so a closing tag is one byte, its name and ">".
constexpr char ClosingTagMarker = '\xFE';

// Character data is shielded with these while attributes are rewritten, so that the attribute pattern
// cannot see a space, "=" or quote in text.
const char* const Placeholders[] = {"_jsonconvtemp0_", "_jsonconvtemp1_", "_jsonconvtemp2_",
                                    "_jsonconvtemp3_"};

// White space as the pattern class \s reads it in the C locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The pattern "\s*/>" replaced by "/>": the run of white space right before each "/>" is dropped. The run
// cannot reach back past the match before it, which ends in ">".
std::string dropBlanksBeforeEmptyTagEnd(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find("/>"); found != std::string::npos; found = text.find("/>", start)) {
        std::size_t keep = found;
        while (keep > start && isBlank(text[keep - 1])) --keep;
        result.append(text, start, keep - start);
        result += "/>";
        start = found + 2;
    }
    result.append(text, start, std::string::npos);
    return result;
}

// The pattern "<\![^>]*>" replaced by nothing: "<!" up to the first ">" after it. Without such a ">", no
// later "<!" has one either.
std::string dropBangConstructs(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t open = text.find("<!"); open != std::string::npos; open = text.find("<!", start)) {
        const std::size_t close = text.find('>', open + 2);
        if (close == std::string::npos) break;
        result.append(text, start, open - start);
        start = close + 1;
    }
    result.append(text, start, std::string::npos);
    return result;
}

// The pattern " ([^=]*)=([^ |>]*)" replaced by "><$1>$2</$1". A match starts at the first space that has
// an "=" anywhere after it; the first group runs to the first such "=" (across tags if need be), the
// second from there up to a space, "|" or ">". Once no "=" follows a space, nothing more matches.
std::string rewriteAttributes(const std::string& text) {
    std::string result;
    result.reserve(text.size() + text.size() / 4);
    std::size_t start = 0;
    for (std::size_t space = text.find(' '); space != std::string::npos; space = text.find(' ', start)) {
        const std::size_t equals = text.find('=', space + 1);
        if (equals == std::string::npos) break;
        std::size_t valueEnd = text.find_first_of(" |>", equals + 1);
        if (valueEnd == std::string::npos) valueEnd = text.size();
        const std::string_view name = std::string_view(text).substr(space + 1, equals - space - 1);
        result.append(text, start, space - start);
        result += "><";
        result += name;
        result += '>';
        result.append(text, equals + 1, valueEnd - equals - 1);
        result += "</";
        result += name;
        start = valueEnd;
    }
    result.append(text, start, std::string::npos);
    return result;
}

// Splits at every occurrence of any of the separator characters, runs of separators counting as one;
// empty pieces therefore appear only at the ends (and the empty text is one empty piece).
std::vector<std::string> split(const std::string& text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t found = text.find_first_of(separators); found != std::string::npos;
         found = text.find_first_of(separators, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = text.find_first_not_of(separators, found);
        if (start == std::string::npos) start = text.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string join(const std::vector<std::string>& pieces, char separator) {
    std::string joined;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0) joined += separator;
        joined += pieces[index];
    }
    return joined;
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
        replaceAll(characterData, " ", Placeholders[0]);
        replaceAll(characterData, "=", Placeholders[1]);
        replaceAll(characterData, "\"", Placeholders[2]);
        replaceAll(characterData, "'", Placeholders[3]);
        pieces[index] = join(parts, '<');
    }
    return join(pieces, '>');
}

std::string unshieldCharacterData(std::string text) {
    replaceAll(text, Placeholders[0], " ");
    replaceAll(text, Placeholders[1], "=");
    replaceAll(text, Placeholders[2], "\"");
    replaceAll(text, Placeholders[3], "'");
    return text;
}

// name="value" inside a start tag becomes a child element <name>value</name> placed before the
// element's own content, in attribute order.
std::string attributesToElements(const std::string& text) {
    std::string result = shieldCharacterData(text);
    result = rewriteAttributes(result);
    replaceAll(result, ">\"", ">");
    replaceAll(result, "\"<", "<");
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

}  // namespace

Xml2Json::~Xml2Json() = default;

std::string Xml2Json::normalizeMarkup(std::string xml) {
    xml = dropBlanksBeforeEmptyTagEnd(xml);
    replaceAll(xml, "<Downloads xsi:nil=\"true\"/>", "<Downloads>0</Downloads>");
    xml = dropBangConstructs(xml);
    xml = dropBlanksBeforeEmptyTagEnd(xml);
    xml = expandEmptyElementTags(xml);
    return attributesToElements(xml);
}

// One pass over the text: no replacement holds a byte that another one looks for, so this is the chain of
// replacements a byte at a time. JSON allows no control character in a string, and a browser's JSON.parse
// refuses the whole reply for one, so those without a short escape are written as \u00XX.
std::string Xml2Json::escapeForJson(std::string text) {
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

std::vector<std::string> Xml2Json::toEntries(const std::string& text) {
    std::string marked = text;
    replaceAll(marked, "</", std::string(1, ClosingTagMarker));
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

std::string Xml2Json::decodeEntities(std::string text) {
    replaceAll(text, "&quot;", "\\\"");
    replaceAll(text, "&amp;", "&");
    replaceAll(text, "&apos;", "'");
    replaceAll(text, "&lt;", "<");
    replaceAll(text, "&gt;", ">");
    return text;
}

std::string Xml2Json::entriesToJson(const std::vector<std::string>& entries) {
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

std::string Xml2Json::convert(std::string xml) {
    if (std::optional<std::string> json = convertPlainElements(xml)) return *std::move(json);
    return convertStepByStep(std::move(xml));
}

std::string Xml2Json::convertStepByStep(std::string xml) {
    const std::string normalized = normalizeMarkup(std::move(xml));
    const std::string escaped = escapeForJson(normalized);
    return entriesToJson(toEntries(escaped));
}
