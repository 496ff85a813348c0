// The agent's XML serializer. bootStrapCreate() gives a writer; bootStrapCreate(text, options) a reader
// positioned on the document element. Callers own the tool they get and delete it.
//
// Lists: a list field is written as an element named after the field ("SupportedLocaleCodes") holding one
// "Item" element per entry; readers use the same names.
#pragma once

#include "AgentHostApi.h"

#include <any>
#include <stdexcept>
#include <string>
#include <vector>

// Thrown by the reading bootStrapCreate for input that is not well-formed XML.
class AGENTHOST_API XMLToolException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class AGENTHOST_API IXMLTool {
  public:
    virtual ~IXMLTool() = default;

    // Writing. encode escapes a text value for element content; element wraps already-encoded content.
    virtual std::string encode(const std::string& text) const = 0;
    virtual std::string element(const std::string& name, const std::string& encodedContent) const = 0;
    // A list element for a field, each item's content already encoded (typically a run of elements).
    virtual std::string list(const std::string& fieldName,
                             const std::vector<std::string>& itemContents) const = 0;
    virtual std::string listName(const std::string& fieldName) const = 0;
    virtual std::string itemName(const std::string& fieldName) const = 0;

    // Reading, relative to the current element (the document element until enterItem is called).
    virtual std::string rootName() const = 0;
    // The child's text (its character data, entities decoded); false when the child is absent.
    virtual bool readText(const std::string& childName, std::string& text) const = 0;
    // The number of items of the list field, or -1 when the list element is absent.
    virtual int listCount(const std::string& fieldName) const = 0;
    // Makes the index-th item of the list field the current element; false when there is no such item.
    virtual bool enterItem(const std::string& fieldName, int index) = 0;
    // Goes back to the element that was current before the matching enterItem.
    virtual void leaveItem() = 0;
};

AGENTHOST_API IXMLTool* bootStrapCreate();
// options: an int 0 means text is the document itself. Throws XMLToolException on ill-formed input.
AGENTHOST_API IXMLTool* bootStrapCreate(const std::string& text, const std::any& options);
