// Small helpers for the update services' XML documents, on pugixml. Documents are written raw
// (no indentation, no declaration, no empty-element tags), because the plug-in's XML-to-JSON converter
// reads text between a start tag and its first child as character data.
// Stateless; safe on any thread.
#pragma once

#include <pugixml.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace update_service {

// Appends <name>text</name> to parent and returns the new element.
pugi::xml_node addText(pugi::xml_node parent, const char* name, const std::string& text);
pugi::xml_node addNumber(pugi::xml_node parent, const char* name, long long value);
pugi::xml_node addFlag(pugi::xml_node parent, const char* name, bool value);
// Appends one <name>text</name> per field, in order.
void addTexts(pugi::xml_node parent, std::initializer_list<std::pair<const char*, std::string>> fields);
// A flag as the documents write it: "true" or "false".
std::string flagText(bool value);

// The document as one line of XML.
std::string writeDocument(const pugi::xml_document& document);

// A "Response" document with a "Status" child carrying the code and message; content goes after it.
pugi::xml_node startResponse(pugi::xml_document& document, int statusCode, const std::string& statusMessage);

// The text of a direct child of element, or the empty text when it is absent.
std::string childText(pugi::xml_node element, const char* name);

}  // namespace update_service
