// JsonElement: one node of the tree Xml2Json builds, a JSON object under a key, holding ready-written
// "key":value members and child nodes, and its writer. Nodes own their children and see their parent
// weakly, so dropping the top-level nodes frees the tree. A tree is built and written on one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

class JsonElement {
  public:
    JsonElement(const std::string& name, const std::string& path);
    JsonElement(const std::string& name, const std::string& path, const std::shared_ptr<JsonElement>& parent);
    virtual ~JsonElement();

    const std::string& getPath() const { return path; }
    const std::string& getName() const { return name; }
    std::shared_ptr<JsonElement> getParent() const { return parent.lock(); }

    const std::vector<std::string>& getValues() const { return values; }
    const std::vector<std::shared_ptr<JsonElement>>& getChildren() const { return children; }

    void addValue(const std::string& member);
    void addChild(const std::shared_ptr<JsonElement>& child);
    // Marks the first child named like node as anonymous; false when there is none.
    bool markRepeatedChild(const std::shared_ptr<JsonElement>& node);

    void setArray(bool value) { array = value; }
    bool isArray() const { return array; }
    void setAnonymous(bool value) { anonymous = value; }
    bool isAnonymous() const { return anonymous; }

    // "name":{...}, or {...} when anonymous, or "name":{"first child's name":[...]} when an array;
    // always followed by ",".
    std::string toJson() const;

  private:
    std::string path;
    std::string name;
    std::vector<std::string> values;
    std::vector<std::shared_ptr<JsonElement>> children;
    std::weak_ptr<JsonElement> parent;
    bool array = false;
    bool anonymous = false;
};
