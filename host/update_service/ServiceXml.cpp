// Writing and reading helpers for the update services' documents (pugixml). Stateless.
#include "ServiceXml.h"

#include <sstream>

namespace update_service {

pugi::xml_node addText(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node element = parent.append_child(name);
    if (!text.empty()) element.append_child(pugi::node_pcdata).set_value(text.c_str());
    return element;
}

pugi::xml_node addNumber(pugi::xml_node parent, const char* name, long long value) {
    return addText(parent, name, std::to_string(value));
}

pugi::xml_node addFlag(pugi::xml_node parent, const char* name, bool value) {
    return addText(parent, name, flagText(value));
}

void addTexts(pugi::xml_node parent, std::initializer_list<std::pair<const char*, std::string>> fields) {
    for (const auto& [name, text] : fields) addText(parent, name, text);
}

std::string flagText(bool value) {
    return value ? "true" : "false";
}

std::string writeDocument(const pugi::xml_document& document) {
    std::ostringstream out;
    document.save(out, "",
                  pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
                  pugi::encoding_utf8);
    return out.str();
}

pugi::xml_node startResponse(pugi::xml_document& document, int statusCode, const std::string& statusMessage) {
    pugi::xml_node response = document.append_child("Response");
    pugi::xml_node status = response.append_child("Status");
    addNumber(status, "statusCode", statusCode);
    addText(status, "statusMessage", statusMessage);
    return response;
}

std::string childText(pugi::xml_node element, const char* name) {
    return element.child(name).text().as_string();
}

}  // namespace update_service
