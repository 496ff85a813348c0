// The file path a static request's message carries, built from the document root and the URI.
#include <gtest/gtest.h>

#include <string>

#include "front/ResourcesStorage.h"

namespace {

struct PathCase {
    const char* documentRoot;
    const char* uri;
    const char* expected;
};

const PathCase kPathCases[] = {
    {"html_docs/", "/index.html", "html_docs\\index.html"},
    {"/srv/ui/", "/index.html", "/srv/ui\\index.html"},  // the root's '/' dropped, the URI's made '\\'
    {"/srv/ui", "/index.html", "/srv/ui\\index.html"},
    {"C:\\x\\ui\\", "/index.html", "C:\\x\\ui\\index.html"},
    {"root//", "/a.html", "root/\\a.html"},  // only the last separator is dropped
    {"root", "/ux/css/main.css", "root\\ux\\css\\main.css"},
    {"root", "/a/../b%20c.html", "root\\a\\..\\b%20c.html"},  // nothing decoded or normalised
    {"root/", "", "root"},
};

TEST(ResourcesStorageTest, ContentIsRootAndUriWithBackslashes) {
    ResourcesStorage& storage = ResourcesStorage::getInstance();
    for (const PathCase& row : kPathCases) {
        storage.setDocumentRoot(row.documentRoot);
        MessagePtr reply = storage.handle("ignored=1", row.uri, nullptr, 1);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->getType(), Message::ServeFile);
        EXPECT_EQ(reply->getContent(), row.expected) << row.documentRoot << " + " << row.uri;
    }
}

TEST(ResourcesStorageTest, GetDocumentRootReturnsTheRootAsSet) {
    ResourcesStorage& storage = ResourcesStorage::getInstance();
    storage.setDocumentRoot("/srv/ui/");
    EXPECT_EQ(storage.getDocumentRoot(), "/srv/ui/");
    storage.setDocumentRoot("other");
    EXPECT_EQ(storage.getDocumentRoot(), "other");
}

}  // namespace
