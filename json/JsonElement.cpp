// JsonElement: tree node and JSON writer for Xml2Json. Members arrive already quoted and escaped, so
// the writer only puts braces, brackets and commas around them.
#include "json/JsonElement.h"

namespace {
void dropTrailingComma(std::string& text) {
    if (!text.empty() && text.back() == ',') {
        text.pop_back();
    }
}
}  // namespace

JsonElement::JsonElement(const std::string& name, const std::string& path) : path(path), name(name) {}

JsonElement::JsonElement(const std::string& name, const std::string& path,
                         const std::shared_ptr<JsonElement>& parent)
    : path(path), name(name), parent(parent) {}

JsonElement::~JsonElement() = default;

void JsonElement::addValue(const std::string& member) {
    values.push_back(member);
}

void JsonElement::addChild(const std::shared_ptr<JsonElement>& child) {
    children.push_back(child);
}

bool JsonElement::markRepeatedChild(const std::shared_ptr<JsonElement>& node) {
    for (const auto& child : children) {
        if (child->getName() == node->getName()) {
            child->setAnonymous(true);
            return true;
        }
    }
    return false;
}

std::string JsonElement::toJson() const {
    std::string text;
    if (array) {
        // Every child goes into one array keyed by the first child's name; the node's own values are
        // not written in this form.
        text = "\"" + name + "\":{";
        for (std::size_t index = 0; index < children.size(); ++index) {
            if (index == 0) {
                text += "\"" + children[index]->getName() + "\":[";
            }
            text += children[index]->toJson();
        }
        dropTrailingComma(text);
        text += "]},";
        return text;
    }
    text = anonymous ? "{" : "\"" + name + "\":{";
    for (const auto& value : values) {
        text += value + ",";
    }
    for (const auto& child : children) {
        text += child->toJson();
    }
    dropTrailingComma(text);
    text += "},";
    return text;
}
