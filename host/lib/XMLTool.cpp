// The agent's XML tool on pugixml. A writer builds documents as text from already-encoded pieces; a
// reader parses one document and walks it from the document element, entering list items as asked.
// A tool is used by one thread at a time (each caller makes its own).
#include "XMLTool.h"

#include <pugixml.hpp>

#include <vector>

namespace {

// Building and reading share one naming convention: a list is an element named after its field,
// with children named Item. The building methods touch no state and return strings, so a document
// is put together from the inside out: encode the text, wrap it, wrap the result. Reading keeps a
// stack of nodes whose top is the element that lookups start from; entering an item pushes,
// leaving it pops. A tool made without text has an empty stack, so its lookups find nothing.
const char* const kItemName = "Item";

class PugiXMLTool : public IXMLTool {
  public:
    PugiXMLTool() = default;

    explicit PugiXMLTool(const std::string& text) {
        // load_buffer copies the text, so the caller's string need not outlive the tool.
        // parse_default leaves out comments and text made only of whitespace.
        const pugi::xml_parse_result result =
            document_.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result) {
            throw XMLToolException(std::string("XML is not well-formed at offset ") +
                                   std::to_string(result.offset) + ": " + result.description());
        }
        // pugixml itself accepts several top-level elements, so they are counted here: two
        // elements side by side parse well but are refused.
        int elements = 0;
        for (pugi::xml_node node : document_.children()) {
            if (node.type() == pugi::node_element) ++elements;
        }
        if (elements != 1) throw XMLToolException("XML document must have exactly one document element");
        path_.push_back(document_.document_element());
    }

    // One pass over the input, so the ampersands it adds are not escaped again; encoding a text
    // twice would do that. Going byte by byte suits UTF-8, whose multi-byte characters contain no
    // ASCII bytes.
    std::string encode(const std::string& text) const override {
        std::string encoded;
        encoded.reserve(text.size());
        for (char c : text) {
            switch (c) {
                case '&':
                    encoded += "&amp;";
                    break;
                case '<':
                    encoded += "&lt;";
                    break;
                case '>':
                    encoded += "&gt;";
                    break;
                case '"':
                    encoded += "&quot;";
                    break;
                case '\'':
                    encoded += "&apos;";
                    break;
                default:
                    encoded.push_back(c);
            }
        }
        return encoded;
    }

    std::string element(const std::string& name, const std::string& encodedContent) const override {
        return "<" + name + ">" + encodedContent + "</" + name + ">";
    }

    // An empty vector still gives the list element, which listCount reports as 0, not -1.
    std::string list(const std::string& fieldName,
                     const std::vector<std::string>& itemContents) const override {
        std::string items;
        for (const std::string& content : itemContents) items += element(itemName(fieldName), content);
        return element(listName(fieldName), items);
    }

    std::string listName(const std::string& fieldName) const override { return fieldName; }
    std::string itemName(const std::string& /*fieldName*/) const override { return kItemName; }

    std::string rootName() const override {
        return document_.document_element() ? document_.document_element().name() : "";
    }

    // On false, text keeps its old value; a child that is present but empty gives true and an
    // empty text.
    bool readText(const std::string& childName, std::string& text) const override {
        pugi::xml_node child = current().child(childName.c_str());
        if (!child) return false;
        // All direct character data, so that a comment or CDATA section inside the text keeps the rest.
        text.clear();
        for (pugi::xml_node part : child.children()) {
            if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
        }
        return true;
    }

    // -1 means the list element is absent, 0 that it is there without items.
    int listCount(const std::string& fieldName) const override {
        pugi::xml_node listNode = current().child(listName(fieldName).c_str());
        if (!listNode) return -1;
        int count = 0;
        for (pugi::xml_node item = listNode.child(kItemName); item; item = item.next_sibling(kItemName))
            ++count;
        return count;
    }

    // Counts from 0 and walks the siblings: with two items, index 2 runs off the end and gives
    // false. The stack changes only on true, so call leaveItem only then.
    bool enterItem(const std::string& fieldName, int index) override {
        if (index < 0) return false;
        pugi::xml_node listNode = current().child(listName(fieldName).c_str());
        if (!listNode) return false;
        pugi::xml_node item = listNode.child(kItemName);
        for (int position = 0; item && position < index; ++position) item = item.next_sibling(kItemName);
        if (!item) return false;
        path_.push_back(item);
        return true;
    }

    void leaveItem() override {
        // The document element stays at the bottom, so an extra call does nothing.
        if (path_.size() > 1) path_.pop_back();
    }

  private:
    pugi::xml_node current() const { return path_.empty() ? pugi::xml_node() : path_.back(); }

    pugi::xml_document document_;
    // Handles into document_, valid only as long as it lives.
    std::vector<pugi::xml_node> path_;
};

}  // namespace

IXMLTool* bootStrapCreate() {
    return new PugiXMLTool;
}

IXMLTool* bootStrapCreate(const std::string& text, const std::any& options) {
    // The pointer form gives null for another type instead of throwing, so an empty any and an int
    // 0 pass, while a long 0 is refused.
    const int* mode = std::any_cast<int>(&options);
    if (options.has_value() && (mode == nullptr || *mode != 0)) {
        throw XMLToolException("unsupported XML reader options: only 0 (the text is the document) is known");
    }
    return new PugiXMLTool(text);
}
