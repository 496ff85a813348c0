// convertPlainElements: one scan of the document that builds the tree of the step-by-step converter
// directly. Why the result is the same for the documents accepted here: without attributes, "<!",
// "/>", text outside leaf elements, the marker byte 0xFE and the shield placeholders' name, the markup
// passes change nothing, escaping touches only character data, and each element's parent is the
// enclosing element, which is what the entry depths and path lookup find for properly nested tags.
// Nodes and the writer follow JsonElement member for member; nothing is shared between calls.
#include "json/Xml2JsonFast.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/ReplaceAll.h"
#include "json/Xml2Json.h"

namespace {

struct Node {
    std::string name;     // lower case, as written
    std::string members;  // each value member followed by ",", as the writer puts them
    std::vector<std::size_t> children;
    bool array = false;
    bool anonymous = false;
};

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

// Character data the step-by-step passes carry through untouched apart from escaping holds no markup
// byte, no zero byte and no closing-tag marker; Special bytes are those escaping or entity decoding
// may change: every control byte among them.
enum class ByteClass : unsigned char { Plain, Special, Markup };

ByteClass classOf(char c) {
    switch (c) {
        case '<':
        case '>':
        case '\0':
        case '\xFE':
            return ByteClass::Markup;
        case '\\':
        case '"':
        case '&':
            return ByteClass::Special;
        default:
            return static_cast<unsigned char>(c) < 0x20 ? ByteClass::Special : ByteClass::Plain;
    }
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// A text without a byte that Xml2Json::escapeForJson rewrites comes out of it unchanged, so it is skipped.
bool needsEscaping(std::string_view text) {
    for (char c : text) {
        if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

// Xml2Json::decodeEntities, the same replacements in the same order.
void decodeEntities(std::string& text) {
    replaceAll(text, "&quot;", "\\\"");
    replaceAll(text, "&amp;", "&");
    replaceAll(text, "&apos;", "'");
    replaceAll(text, "&lt;", "<");
    replaceAll(text, "&gt;", ">");
}

void dropTrailingComma(std::string& text) {
    if (!text.empty() && text.back() == ',') text.pop_back();
}

// JsonElement::toJson, appending to out; the node's own text is never empty, so a trailing comma of out
// is one of the node's text.
void write(const std::vector<Node>& nodes, std::size_t index, std::string& out) {
    const Node& node = nodes[index];
    if (node.array) {
        out += '"';
        out += node.name;
        out += "\":{";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i == 0) {
                out += '"';
                out += nodes[node.children[0]].name;
                out += "\":[";
            }
            write(nodes, node.children[i], out);
        }
        dropTrailingComma(out);
        out += "]},";
        return;
    }
    if (node.anonymous) {
        out += '{';
    } else {
        out += '"';
        out += node.name;
        out += "\":{";
    }
    out += node.members;
    for (std::size_t child : node.children) write(nodes, child, out);
    dropTrailingComma(out);
    out += "},";
}

// Reads "name>" at at (just past "<" or "</"); the end of the name, or npos.
std::size_t nameEnd(const std::string& xml, std::size_t at) {
    std::size_t end = at;
    while (end < xml.size() && isNameByte(xml[end])) ++end;
    if (end == at || end >= xml.size() || xml[end] != '>') return std::string::npos;
    return end;
}

}  // namespace

std::optional<std::string> convertPlainElements(const std::string& xml) {
    // The shield placeholders' common part: such text would be changed by the attribute pass.
    if (xml.find("jsonconvtemp") != std::string::npos) return std::nullopt;

    std::vector<Node> nodes;
    struct Open {
        std::string_view rawName;
        std::size_t node;
    };
    std::vector<Open> open;
    bool rootSeen = false;
    const std::size_t size = xml.size();
    std::size_t at = 0;

    while (at < size) {
        if (xml[at] != '<') return std::nullopt;
        if (at + 1 < size && xml[at + 1] == '/') {
            // The end tag of an element that holds elements.
            const std::size_t end = nameEnd(xml, at + 2);
            if (end == std::string::npos || open.empty()) return std::nullopt;
            if (std::string_view(xml).substr(at + 2, end - at - 2) != open.back().rawName)
                return std::nullopt;
            open.pop_back();
            at = end + 1;
            if (open.empty() && at != size) return std::nullopt;
            continue;
        }
        if (rootSeen && open.empty()) return std::nullopt;
        const std::size_t end = nameEnd(xml, at + 1);
        if (end == std::string::npos) return std::nullopt;
        const std::string_view rawName = std::string_view(xml).substr(at + 1, end - at - 1);
        const std::size_t contentStart = end + 1;

        // What follows the start tag: an element, the element's own end tag, or text and its end tag.
        std::size_t textEnd = contentStart;
        bool plainText = true;
        for (; textEnd < size; ++textEnd) {
            const ByteClass kind = classOf(xml[textEnd]);
            if (kind == ByteClass::Markup) break;
            plainText = plainText && kind == ByteClass::Plain;
        }
        if (textEnd >= size || xml[textEnd] != '<') return std::nullopt;
        const bool holdsElements =
            textEnd == contentStart && !(textEnd + 1 < size && xml[textEnd + 1] == '/');
        if (!holdsElements && textEnd + 1 < size && xml[textEnd + 1] != '/') return std::nullopt;  // mixed

        std::size_t afterEnd = textEnd;
        if (!holdsElements) {
            const std::size_t closeEnd = nameEnd(xml, textEnd + 2);
            if (closeEnd == std::string::npos) return std::nullopt;
            if (std::string_view(xml).substr(textEnd + 2, closeEnd - textEnd - 2) != rawName)
                return std::nullopt;
            afterEnd = closeEnd + 1;
        }

        std::string name = lowerAscii(rawName);
        if (open.empty()) {
            // The document element is a node whatever it holds; its own text is not written.
            rootSeen = true;
            nodes.push_back(Node{std::move(name), {}, {}, false, false});
            if (holdsElements) {
                open.push_back({rawName, nodes.size() - 1});
            } else if (afterEnd != size) {
                return std::nullopt;
            }
            at = holdsElements ? contentStart : afterEnd;
            continue;
        }

        const std::size_t parent = open.back().node;
        if (!holdsElements) {
            // A leaf, or an element closed at once ("{}"): a member of its parent.
            std::string& member = nodes[parent].members;
            member += '"';
            member += name;
            member += "\":";
            const std::string_view raw = std::string_view(xml).substr(contentStart, textEnd - contentStart);
            if (raw.empty()) {
                member += "{}";
            } else if (plainText) {
                if (raw == "{}") {
                    member += raw;
                } else {
                    member += '"';
                    member += raw;
                    member += '"';
                }
            } else {
                std::string text =
                    needsEscaping(raw) ? Xml2Json::escapeForJson(std::string(raw)) : std::string(raw);
                std::string value = text == "{}" ? text : "\"" + text + "\"";
                decodeEntities(value);
                member += value;
            }
            member += ',';
            at = afterEnd;
            continue;
        }

        // JsonElement::markRepeatedChild: the first earlier child of the same name and the new one become
        // anonymous, and the parent an array.
        bool repeated = false;
        for (std::size_t child : nodes[parent].children) {
            if (nodes[child].name == name) {
                nodes[child].anonymous = true;
                repeated = true;
                break;
            }
        }
        nodes.push_back(Node{std::move(name), {}, {}, false, repeated});
        const std::size_t index = nodes.size() - 1;
        if (repeated) nodes[parent].array = true;
        nodes[parent].children.push_back(index);
        open.push_back({rawName, index});
        at = contentStart;
    }
    if (!rootSeen || !open.empty()) return std::nullopt;

    std::string json = "{";
    json.reserve(xml.size() + 16);
    write(nodes, 0, json);
    dropTrailingComma(json);
    json += '}';
    return json;
}
