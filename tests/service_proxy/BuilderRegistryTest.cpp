// The builder registry: first registration of a name wins, 20 slots and no more, the empty name, and the
// process-wide registry as the library's load-time registrations leave it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service_proxy/BuilderRegistry.h"
#include "service_proxy/HCServiceProxyFunctor.h"

namespace {

struct ProbeFunctor : Functor, ReflectiveObject {
    std::string execute(ParameterMap, std::string, std::string) override { return "probe"; }
};

// A reflective object that is not a functor.
struct NotAFunctor : ReflectiveObject {};

TEST(BuilderRegistry, RepeatedNameKeepsTheFirstBuilder) {
    BuilderRegistry registry;
    EXPECT_EQ(registry.registerBuilder(new NamedBuilder<ProbeFunctor>("Probe")), 0);
    EXPECT_EQ(registry.registerBuilder(new NamedBuilder<ProbeFunctor>("Other")), 1);
    // Same name, another class: the slot of the first stays and keeps its builder.
    EXPECT_EQ(registry.registerBuilder(new NamedBuilder<NotAFunctor>("Probe")), 0);
    EXPECT_EQ(registry.slotName(2), "");

    std::unique_ptr<Functor> made(registry.createByName("Probe"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->execute({}, "", ""), "probe");
}

TEST(BuilderRegistry, TwentyFirstNameIsDropped) {
    BuilderRegistry registry;
    for (int index = 0; index < BuilderRegistry::SlotCount; ++index) {
        EXPECT_EQ(registry.registerBuilder(new NamedBuilder<ProbeFunctor>("Class" + std::to_string(index))),
                  index);
    }
    EXPECT_EQ(registry.registerBuilder(new NamedBuilder<ProbeFunctor>("Class20")),
              BuilderRegistry::SlotCount);
    EXPECT_EQ(registry.createByName("Class20"), nullptr);
    // A name already present still finds its slot in a full registry.
    EXPECT_EQ(registry.registerBuilder(new NamedBuilder<ProbeFunctor>("Class19")), 19);
    std::unique_ptr<Functor> last(registry.createByName("Class19"));
    EXPECT_NE(last, nullptr);
}

TEST(BuilderRegistry, EmptyAndUnknownNamesAndNonFunctorsYieldNull) {
    BuilderRegistry registry;
    EXPECT_EQ(registry.createByName(""), nullptr);  // every slot is empty and named ""
    registry.registerBuilder(new NamedBuilder<ProbeFunctor>("Probe"));
    registry.registerBuilder(new NamedBuilder<NotAFunctor>("Plain"));
    EXPECT_EQ(registry.createByName(""), nullptr);
    EXPECT_EQ(registry.createByName("probe"), nullptr);
    EXPECT_EQ(registry.createByName("Missing"), nullptr);
    EXPECT_EQ(registry.createByName("Plain"), nullptr);
}

TEST(BuilderRegistry, ProcessRegistryMakesTheServiceProxyFunctorWithItsCatalogue) {
    BuilderRegistry& registry = BuilderRegistry::getInstance();
    EXPECT_EQ(registry.slotName(0), "HCServiceProxyFunctor");
    std::unique_ptr<Functor> made(registry.createByName("HCServiceProxyFunctor"));
    auto* functor = dynamic_cast<HCServiceProxyFunctor*>(made.get());
    ASSERT_NE(functor, nullptr);
    // A filled catalogue answers a missing key with its Status document, not the missing-catalogue text.
    try {
        made->execute({}, "No/such", "");
        FAIL() << "an unknown key must fail";
    } catch (const std::logic_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("Configuration Key (No/such) not found!"),
                  std::string::npos)
            << failure.what();
    }
}

}  // namespace
