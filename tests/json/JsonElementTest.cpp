// The JSON tree's writer and parent links, node by node.
#include <gtest/gtest.h>

#include <memory>

#include "json/JsonElement.h"

namespace {

// Small trees are built by hand and the exact text of toJson is compared. A node's text ends with
// a comma, so the expected strings carry one at the end. The parent given to the constructor is
// only the upward link; addChild is what puts a node into its parent's output, so most trees here
// set both.
TEST(JsonElement, EmptyNodeWritesEmptyObject) {
    auto list = std::make_shared<JsonElement>("list", ".list");
    EXPECT_EQ(list->toJson(), R"("list":{},)");
    list->setAnonymous(true);
    EXPECT_EQ(list->toJson(), "{},");
}

TEST(JsonElement, ValuesThenChildren) {
    auto n = std::make_shared<JsonElement>("n", ".n");
    // The child goes in before the values, yet the values are expected first: output order is by
    // kind, not by insertion.
    n->addChild(std::make_shared<JsonElement>("c", ".n.c", n));
    n->addValue(R"("a":"1")");
    n->addValue(R"("b":"2")");
    EXPECT_EQ(n->toJson(), R"("n":{"a":"1","b":"2","c":{}},)");
}

TEST(JsonElement, ArrayOfAnonymousChildren) {
    auto p = std::make_shared<JsonElement>("p", ".p");
    // A node written as an array drops its own values, so this one must be absent from both
    // results below.
    p->addValue(R"("dropped":"1")");
    for (const char* value : {R"("k":"1")", R"("k":"2")"}) {
        auto x = std::make_shared<JsonElement>("x", ".p.x", p);
        x->addValue(value);
        // Anonymous elements omit their name; the single "x" before the bracket is still taken
        // from them.
        x->setAnonymous(true);
        p->addChild(x);
    }
    p->setArray(true);
    EXPECT_EQ(p->toJson(), R"("p":{"x":[{"k":"1"},{"k":"2"}]},)");
    // An anonymous array node still writes its own name.
    p->setAnonymous(true);
    EXPECT_EQ(p->toJson(), R"("p":{"x":[{"k":"1"},{"k":"2"}]},)");
}

TEST(JsonElement, MarkRepeatedChildMarksFirstNamesake) {
    auto p = std::make_shared<JsonElement>("p", ".p");
    auto first = std::make_shared<JsonElement>("x", ".p.x", p);
    auto other = std::make_shared<JsonElement>("y", ".p.y", p);
    // The namesake is added second, so the test fails if the first child is marked whatever its
    // name.
    p->addChild(other);
    p->addChild(first);

    EXPECT_FALSE(p->markRepeatedChild(std::make_shared<JsonElement>("z", ".p.z", p)));
    EXPECT_FALSE(first->isAnonymous());
    // The node passed in serves only for its name: the mark lands on the child already in the
    // tree.
    EXPECT_TRUE(p->markRepeatedChild(std::make_shared<JsonElement>("x", ".p.x", p)));
    EXPECT_TRUE(first->isAnonymous());
    EXPECT_FALSE(other->isAnonymous());
    // Marking a child does not turn the parent into an array; that takes a separate setArray call.
    EXPECT_FALSE(p->isArray());
}

TEST(JsonElement, ParentLinks) {
    auto top = std::make_shared<JsonElement>("a", ".a");
    EXPECT_EQ(top->getParent(), nullptr);
    auto child = std::make_shared<JsonElement>("b", ".a.b", top);
    EXPECT_EQ(child->getParent(), top);
    EXPECT_EQ(child->getPath(), ".a.b");
    EXPECT_EQ(child->getName(), "b");
    // Children hold their parent weakly: the tree is freed with its top-level nodes.
    top.reset();
    EXPECT_EQ(child->getParent(), nullptr);
}

}  // namespace
