// UI descriptors read from real UXManifest.xml files below a document root, written back as XML, and
// made through the builder registry; failures checked in the "pserver" log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TestLog.h"
#include "service_proxy/UIDescriptorRegistry.h"
#include "service_proxy/UbrixUIDescriptor.h"

namespace {

// Runs descriptors against manifests on disk and against texts passed straight to parse, and
// compares fields, XML output and log lines. loadDescriptor does build and then load, as the
// registry does, while the registry tests go through createDescriptor itself. The document root
// source, the registry and the log are process-wide and outlive a test, so the root is set again
// by the fixture's SetUp or in the test body. Log checks rest on UI types that differ between
// tests, since older records stay in the file.
const std::string fixtureRoot = std::string(DESCRIPTOR_FIXTURES) + "/html_docs/";

// What the start sequence does with resource storage's root.
void useDocumentRoot(const std::string& root) {
    // root is captured by value because the source is kept after this call returns; a reference
    // would dangle once the caller's string is gone.
    UbrixUIDescriptor::setDocumentRootSource([root] { return root; });
}

std::shared_ptr<UbrixUIDescriptor> loadDescriptor(const std::string& uiType) {
    // build returns the base type; the cast is needed to reach the store, affiliate and locale
    // getters.
    auto descriptor = std::dynamic_pointer_cast<UbrixUIDescriptor>(UbrixUIDescriptor::build(uiType));
    descriptor->load();
    return descriptor;
}

// pserverLog flushes the logger before it reads the file, so a record written just before this
// call is seen.
bool logContains(const std::string& line) {
    return pserverLog().find(line) != std::string::npos;
}

// Setting the root before each test matters because some tests in this group leave another root
// behind.
class UbrixUIDescriptorTest : public ::testing::Test {
  protected:
    void SetUp() override { useDocumentRoot(fixtureRoot); }
};

TEST_F(UbrixUIDescriptorTest, NewDescriptorDefaults) {
    const UbrixUIDescriptor descriptor;
    EXPECT_EQ(descriptor.getUIType(), "");
    EXPECT_EQ(descriptor.getVersion(), "");
    // -1 is OutputFormatDefault; 0 would already ask for XML replies.
    EXPECT_EQ(descriptor.getOutputFormat(), -1);
    EXPECT_EQ(descriptor.getStoreId(), 0);
    EXPECT_EQ(descriptor.getAffiliateId(), 0);
    EXPECT_TRUE(descriptor.getSupportedLocaleCodes().empty());
    // ASSERT ends the test on null, since the next line dereferences the pointer.
    ASSERT_NE(descriptor.getSessionProperties(), nullptr);
    EXPECT_NE(descriptor.getSessionProperties()->toXml().find("<UbrixSessionProperties>"), std::string::npos);
}

TEST_F(UbrixUIDescriptorTest, ReadsCompleteManifest) {
    const auto descriptor = loadDescriptor("ux");
    EXPECT_EQ(descriptor->getUIType(), "ux");
    EXPECT_EQ(descriptor->getVersion(), "2.4.1");
    EXPECT_EQ(descriptor->getOutputFormat(), 1);
    EXPECT_EQ(descriptor->getStoreId(), 1042);  // leading white space is skipped
    EXPECT_EQ(descriptor->getAffiliateId(), -7);
    // Document order; spaces and decoded entities kept; each item's elements found by name in any order.
    const std::vector<LocaleEntry> expected = {
        {"English", "United States", "en_US", "strings_en_US.json"},
        {"Portuguese (Brazil)", "Brazil & Co", "pt_BR", "strings_pt_BR.json"},
    };
    EXPECT_EQ(descriptor->getSupportedLocaleCodes(), expected);
}

TEST_F(UbrixUIDescriptorTest, MissingElementsAndBadNumbers) {
    const auto descriptor = loadDescriptor("partial");
    EXPECT_EQ(descriptor->getUIType(), "");       // no UIType: the builder's type is emptied
    EXPECT_EQ(descriptor->getOutputFormat(), 0);  // no OutputFormat: XML replies, not -1
    EXPECT_EQ(descriptor->getVersion(), "0.9");
    EXPECT_EQ(descriptor->getStoreId(), 0);      // "12x"
    EXPECT_EQ(descriptor->getAffiliateId(), 0);  // "5 ": trailing text is not consumed
    // The values follow the member order of LocaleEntry: language, country, isoCode,
    // resourceFileName. Here isoCode alone is filled.
    const std::vector<LocaleEntry> expected = {{"", "", "de_DE", ""}};
    EXPECT_EQ(descriptor->getSupportedLocaleCodes(), expected);
}

TEST_F(UbrixUIDescriptorTest, IntegerFieldTexts) {
    // 2147483647 is the largest int32_t and is accepted, while 99999999999 gives 0 and is not
    // clamped. "1.5" gives 0 because reading stops at the point and leaves ".5".
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12}, {"  12", 12}, {"-3", -3}, {"12x", 0},         {"x12", 0},
        {"12 ", 0}, {"", 0},      {"1.5", 0}, {"99999999999", 0}, {"2147483647", 2147483647},
        {"+4", 4},
    };
    for (const auto& row : cases) {
        UbrixUIDescriptor descriptor;
        // The root element is not named UbrixUIDescriptor, so these rows also rely on parse not
        // checking the root's name.
        descriptor.parse(std::string("<m><StoreID>") + row.text + "</StoreID></m>");
        EXPECT_EQ(descriptor.getStoreId(), row.value) << '"' << row.text << '"';
    }
}

TEST_F(UbrixUIDescriptorTest, UnreadableManifestKeepsBuilderValues) {
    const std::filesystem::path root = testLogDirectory() + "/unreadable_root";
    // This makes UXManifest.xml itself a directory: the path exists but is not a regular file.
    std::filesystem::create_directories(root / "dir-manifest" / "UXManifest.xml");
    std::filesystem::create_directories(root / "no-manifest");
    useDocumentRoot(root.string());

    // The cases are a directory without a manifest, a manifest that is a directory, and no
    // directory at all. load returns before parse in all three, so the builder's uiType survives.
    // Declaring uiType as std::string converts the literals, which the + in the log text needs.
    for (const std::string uiType : {"no-manifest", "dir-manifest", "no-such-directory"}) {
        const auto descriptor = loadDescriptor(uiType);
        EXPECT_EQ(descriptor->getUIType(), uiType);
        EXPECT_EQ(descriptor->getOutputFormat(), -1);
        EXPECT_EQ(descriptor->getStoreId(), 0);
        EXPECT_TRUE(descriptor->getSupportedLocaleCodes().empty());
        // 51 is the ManifestMissingLine constant handed to the logger, not the position of the
        // call. The newline makes sure that the record ends with the UI type.
        EXPECT_TRUE(
            logContains("UbrixUIDescriptor.cpp[51] -> UX Descriptor is not available. " + uiType + "\n"))
            << pserverLog();
    }
}

TEST_F(UbrixUIDescriptorTest, IllFormedManifestIsLoggedAndKeepsValues) {
    // parse assigns uiType before the other fields, so finding the builder's value here shows that
    // it failed before the first assignment.
    const auto descriptor = loadDescriptor("broken");
    EXPECT_EQ(descriptor->getUIType(), "broken");
    EXPECT_EQ(descriptor->getVersion(), "");
    EXPECT_EQ(descriptor->getOutputFormat(), -1);
    EXPECT_TRUE(logContains("UbrixUIDescriptor.cpp[32] -> Couldn't parse the UX manifest. broken\n"))
        << pserverLog();
}

// The manifest gives two locales and the second parse adds one, hence three. That parse also
// empties uiType and version, because its text has no such elements.
TEST_F(UbrixUIDescriptorTest, ParseAppendsToExistingLocales) {
    auto descriptor = loadDescriptor("ux");
    descriptor->parse(
        "<m><SupportedLocaleCodes><Item><ISOCode>fr_FR</ISOCode></Item></SupportedLocaleCodes></m>");
    ASSERT_EQ(descriptor->getSupportedLocaleCodes().size(), 3u);
    EXPECT_EQ(descriptor->getSupportedLocaleCodes().back().isoCode, "fr_FR");
    // Without a list element the locales are left as they were.
    descriptor->parse("<m/>");
    EXPECT_EQ(descriptor->getSupportedLocaleCodes().size(), 3u);
}

// ISOCode is written first in an item although language is the first member of LocaleEntry. The &
// that parse decoded in "Brazil & Co" is escaped again.
TEST_F(UbrixUIDescriptorTest, ToXmlWritesFieldsAndLocalesInOrder) {
    EXPECT_EQ(
        loadDescriptor("ux")->toXml(),
        "<UbrixUIDescriptor><UIType>ux</UIType><Version>2.4.1</Version><OutputFormat>1</OutputFormat>"
        "<StoreID>1042</StoreID><AffiliateID>-7</AffiliateID><SupportedLocaleCodes>"
        "<Item><ISOCode>en_US</ISOCode><Language>English</Language><Country>United States</Country>"
        "<ResourceFileName>strings_en_US.json</ResourceFileName></Item>"
        "<Item><ISOCode>pt_BR</ISOCode><Language>Portuguese (Brazil)</Language>"
        "<Country>Brazil &amp; Co</Country><ResourceFileName>strings_pt_BR.json</ResourceFileName></Item>"
        "</SupportedLocaleCodes></UbrixUIDescriptor>");
}

// build does not load, so the fields other than uiType still have their defaults. An empty locale
// list is still written, as an element without items.
TEST_F(UbrixUIDescriptorTest, ToXmlOfNewDescriptorAndEscaping) {
    const auto descriptor = UbrixUIDescriptor::build("a<b&c");
    EXPECT_EQ(
        descriptor->toXml(),
        "<UbrixUIDescriptor><UIType>a&lt;b&amp;c</UIType><Version></Version><OutputFormat>-1</OutputFormat>"
        "<StoreID>0</StoreID><AffiliateID>0</AffiliateID><SupportedLocaleCodes></SupportedLocaleCodes>"
        "</UbrixUIDescriptor>");
}

// The copy is a new descriptor because parse appends locales: reading the text back into original
// would give four entries, not two. "Brazil & Co" also checks that escaping and decoding cancel
// out.
TEST_F(UbrixUIDescriptorTest, ToXmlReadsBackTheSame) {
    const auto original = loadDescriptor("ux");
    UbrixUIDescriptor copy;
    copy.parse(original->toXml());
    EXPECT_EQ(copy.getUIType(), original->getUIType());
    EXPECT_EQ(copy.getVersion(), original->getVersion());
    EXPECT_EQ(copy.getOutputFormat(), original->getOutputFormat());
    EXPECT_EQ(copy.getStoreId(), original->getStoreId());
    EXPECT_EQ(copy.getAffiliateId(), original->getAffiliateId());
    EXPECT_EQ(copy.getSupportedLocaleCodes(), original->getSupportedLocaleCodes());
}

TEST_F(UbrixUIDescriptorTest, DirectoryBelowDocumentRoot) {
    // The first root becomes "C:/ui/html_docs/" and already ends with a slash, so "ux" follows
    // directly; the second gets one added. After "C:" the colon stops the slash. In the last two
    // rows the backslash turns into the one separator, and "//:ux" is cut to "ux" and then gets a
    // slash.
    const struct {
        const char* documentRoot;
        const char* uiType;
        const char* directory;
    } cases[] = {
        {"C:\\ui\\html_docs\\", "ux", "C:/ui/html_docs/ux"},
        {"C:\\ui\\html_docs", "ux", "C:/ui/html_docs/ux"},
        {"html_docs/", "ux", "html_docs/ux"},
        {"/srv/html_docs", "ux", "/srv/html_docs/ux"},
        {"C:", "ux", "C:ux"},
        {"", "ux", "ux"},
        {"/srv", "\\ux", "/srv/ux"},
        {"/srv", "//:ux", "/srv/ux"},
    };
    for (const auto& row : cases) {
        // getDirectory asks the source when it is called and opens nothing, so these roots need
        // not exist.
        useDocumentRoot(row.documentRoot);
        EXPECT_EQ(UbrixUIDescriptor::build(row.uiType)->getDirectory(), row.directory)
            << row.documentRoot << " + " << row.uiType;
    }
}

TEST(UIDescriptorRegistry, CreatesAndLoadsThroughBuilder) {
    useDocumentRoot(fixtureRoot);
    auto& registry = UIDescriptorRegistry::getInstance();
    registry.registerBuilder("ux", &UbrixUIDescriptor::build);

    const auto descriptor = std::dynamic_pointer_cast<UbrixUIDescriptor>(registry.createDescriptor("ux"));
    ASSERT_NE(descriptor, nullptr);
    // The version comes from the manifest, so this shows that createDescriptor ran load after the
    // builder.
    EXPECT_EQ(descriptor->getVersion(), "2.4.1");
    EXPECT_EQ(descriptor->getStoreId(), 1042);
    // Each call gives a new descriptor.
    EXPECT_NE(registry.createDescriptor("ux"), descriptor);
}

TEST(UIDescriptorRegistry, UnknownTypeGivesNothingAndReadsNoFile) {
    useDocumentRoot(fixtureRoot);
    auto& registry = UIDescriptorRegistry::getInstance();
    registry.registerBuilder("known-type", &UbrixUIDescriptor::build);
    // The lookup compares exactly, so a different case misses the registered "known-type".
    EXPECT_EQ(registry.createDescriptor("Known-Type"), nullptr);
    EXPECT_EQ(registry.createDescriptor("unregistered-type"), nullptr);
    // load logs the UI type when it cannot read a manifest; a type absent from the log points to
    // no such attempt.
    EXPECT_EQ(pserverLog().find("unregistered-type"), std::string::npos);
    EXPECT_EQ(pserverLog().find("Known-Type"), std::string::npos);
}

TEST(UIDescriptorRegistry, LaterBuilderReplacesEarlierAndEmptyBuilderIsAbsent) {
    useDocumentRoot(fixtureRoot);
    auto& registry = UIDescriptorRegistry::getInstance();
    int firstCalls = 0;
    int secondCalls = 0;
    registry.registerBuilder("replaced", [&](const std::string& uiType) {
        ++firstCalls;
        return UbrixUIDescriptor::build(uiType);
    });
    registry.registerBuilder("replaced", [&](const std::string& uiType) {
        ++secondCalls;
        return UbrixUIDescriptor::build(uiType);
    });
    // The result is not null whether or not a manifest is there, since load reports a missing one
    // just in the log.
    EXPECT_NE(registry.createDescriptor("replaced"), nullptr);
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);

    // Besides testing the empty builder, this drops the second lambda, whose references to the
    // local counters would otherwise stay in the process-wide registry after the test ends.
    registry.registerBuilder("replaced", UIDescriptorRegistry::Builder());
    EXPECT_EQ(registry.createDescriptor("replaced"), nullptr);
}

}  // namespace
