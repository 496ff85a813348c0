// ServiceProxy::handle end to end in-process: the UI context checks, the functor table, the reply types
// and the XML/JSON choice, with the catalogue's real functors answered by a responder on the real bus.
// Every test picks its own default UI type, because contexts live as long as the process.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "MessageDispatcher.h"
#include "TestResponder.h"
#include "json/Xml2Json.h"
#include "service_proxy/BuilderRegistry.h"
#include "service_proxy/FunctorException.h"
#include "service_proxy/HCServiceProxyConfig.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIContextHolder.h"
#include "service_proxy/UIDescriptorRegistry.h"
#include "websocket/Socket.h"

namespace {

using servicetest::TestResponder;

// Requests go through the process-wide ServiceProxy, and each reply is checked for its type and
// exact content. The suite set-up registers descriptor builders, the catalogue's functors and a
// few test functors once; call() then sets the default UI type and the coding before it hands a
// request to handle. Registrations and contexts outlast the single test, so the order of tests
// matters where one expects a context to be absent. Only the catalogue test sends messages over
// the bus, where a local responder answers them.
const std::string unknownSession = "<http><error>Unknown or expired session</error></http>";
const std::string unknownSessionJson = R"({"http":{"error":"Unknown or expired session"}})";
const std::string unsupportedUIType = "<http><error>Unsupported UI Type. No builder available</error></http>";

class FixedDescriptor : public UIDescriptor {
  public:
    // The format set here stays as it is, because load and parse do nothing. In these tests 0
    // forces XML, 3 forces JSON and -1 leaves the choice to the receiver's responseCoding.
    explicit FixedDescriptor(int32_t format) : UIDescriptor(nullptr) { outputFormat = format; }
    std::string getDirectory() override { return {}; }
    void load() override {}
    void parse(const std::string&) override {}
    std::string toXml() override { return {}; }
};

// What the last call of a recording functor received.
struct Call {
    ParameterMap parameters;
    std::string key;
    std::string request;
};

// Each call overwrites the record, so a test has to read it before the next request to
// "Test/record". The fixed answer is small enough to check in both its XML and its JSON form.
struct RecordingFunctor : Functor {
    std::string execute(ParameterMap parameters, std::string key, std::string request) override {
        last = {parameters, key, request};
        return "<Response><ok>yes</ok></Response>";
    }
    Call last;
};

// The kind selects the failure: 0 a FunctorException with plain text, 1 a std::logic_error whose
// text is XML, anything else an int, which no handler for std::exception can catch.
struct ThrowingFunctor : Functor {
    explicit ThrowingFunctor(int kind) : kind(kind) {}
    std::string execute(ParameterMap, std::string, std::string) override {
        if (kind == 0) throw FunctorException("Couldn't cast Store id or Affiliate id..");
        if (kind == 1) throw std::logic_error("<Response><fault>boom</fault></Response>");
        throw 42;
    }
    int kind;
};

// Counted by the builders of all UI types together, so only the difference between two readings
// says anything about one test.
std::atomic<int> descriptorsBuilt{0};

class ServiceProxyHandle : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. What it registers sits in singletons and is
    // there for every test that follows.
    static void SetUpTestSuite() {
        UIDescriptorRegistry& descriptors = UIDescriptorRegistry::getInstance();
        // The first entry spells out the pair type because the bare braces after it give the
        // compiler nothing to deduce a type from.
        for (const auto& [uiType, format] : {std::pair<std::string, int32_t>{"keep", -1},
                                             {"xml", 0},
                                             {"json", 3},
                                             {"count", -1},
                                             {"bus", -1}}) {
            // The format is captured by value, since the registry calls the builder long after the
            // loop variable is gone.
            descriptors.registerBuilder(uiType, [format](const std::string&) {
                ++descriptorsBuilt;
                return std::make_shared<FixedDescriptor>(format);
            });
        }
        // As the start sequence does: one functor per catalogue key, made by class name.
        ServiceProxy& proxy = ServiceProxy::getInstance();
        for (const std::string& key : HCServiceProxyConfig().getKeys()) {
            proxy.registerFunctor(key, FunctorPtr(BuilderRegistry::getInstance().createByName(
                                           HCServiceProxyConfig().getEntry(key).functorClass)));
        }
        proxy.registerFunctor("Test/record", recorder);
        // The key is present but has no functor. A request for it must be answered like one for an
        // unknown key rather than call through the null pointer.
        proxy.registerFunctor("Test/empty", nullptr);
        proxy.registerFunctor("Test/plainFailure", std::make_shared<ThrowingFunctor>(0));
        proxy.registerFunctor("Test/xmlFailure", std::make_shared<ThrowingFunctor>(1));
        proxy.registerFunctor("Test/foreignFailure", std::make_shared<ThrowingFunctor>(2));
        // A later registration of a key keeps the first functor.
        proxy.registerFunctor("Test/record", std::make_shared<ThrowingFunctor>(0));
    }

    // Waiting for the dispatcher keeps messages still queued by one test from running into the
    // next. If the drain does not succeed, the test fails.
    void TearDown() override { ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000)); }

    static MessagePtr call(const std::string& uiType, int32_t coding, const std::string& uri,
                           const std::string& parameters, MessageSenderPtr sender = nullptr) {
        ServiceProxy& proxy = ServiceProxy::getInstance();
        proxy.setDefaultUIType(uiType);
        return proxy.handle(parameters, uri, std::move(sender), coding);
    }

    // Static because the suite set-up registers it before any fixture object exists, and the tests
    // read from the same object the proxy calls.
    static inline std::shared_ptr<RecordingFunctor> recorder = std::make_shared<RecordingFunctor>();
};

// The three URIs stand for a key that is not registered, a key with a null functor and a key of
// one segment. The context is made even though no functor runs, and the two later requests reuse
// it, hence one descriptor for three requests. The coding is 1, yet "Not implemented" stays HTML
// and is not converted. No other test may use "count", or the difference would be 0.
TEST_F(ServiceProxyHandle, UnknownKeyIsNotImplementedAndCreatesOneDefaultContext) {
    const int builtBefore = descriptorsBuilt;
    for (const std::string uri :
         {"/UpdateServiceProxySkeleton/nothing.svc", "/x/Test/empty.svc", "/none.svc"}) {
        const MessagePtr reply = call("count", 1, uri, "");
        EXPECT_EQ(reply->getType(), Message::HtmlReply) << uri;
        EXPECT_EQ(reply->getContent(), "Not implemented") << uri;
    }
    EXPECT_EQ(descriptorsBuilt - builtBefore, 1);
    const UIContext context = UIContextHolder::getInstance().getContext("count");
    ASSERT_NE(context, nullptr);
    call("count", 1, "/Test/record.svc", "");
    EXPECT_EQ(UIContextHolder::getInstance().getContext("count"), context);
}

// The "keep" context must not exist yet when this test starts, so it has to run before the other
// tests in the process that use that type. The URI names no functor, yet the reply is the session
// error and not "Not implemented": the session is checked first. An empty sessionId counts as
// given and is refused too.
TEST_F(ServiceProxyHandle, SessionIdMustNameAnExistingContext) {
    struct Case {
        const char* what;
        int32_t coding;
        std::string parameters;
        int32_t type;
        std::string content;
    } cases[] = {
        {"no such context", 0, "sessionId=nobody", Message::XmlErrorReply, unknownSession},
        {"converted for JSON", 1, "sessionId=nobody", Message::JsonErrorReply, unknownSessionJson},
        {"empty value", 0, "sessionId=", Message::XmlErrorReply, unknownSession},
        {"default type before its context exists", 0, "sessionId=keep", Message::XmlErrorReply,
         unknownSession},
    };
    for (const Case& c : cases) {
        const MessagePtr reply =
            call("keep", c.coding, "/UpdateServiceProxySkeleton/nothing.svc", c.parameters);
        EXPECT_EQ(reply->getType(), c.type) << c.what;
        EXPECT_EQ(reply->getContent(), c.content) << c.what;
    }
    // None of the refused requests created the default context, not even the one that named it.
    EXPECT_EQ(UIContextHolder::getInstance().getContext("keep"), nullptr);

    // A request without sessionId creates the context; then its name is accepted as a session.
    call("keep", 0, "/Test/record.svc", "");
    const MessagePtr accepted = call("keep", 0, "/Test/record.svc", "sessionId=keep");
    EXPECT_EQ(accepted->getType(), Message::XmlReply);
}

// "Test/record" has a functor, but its answer never appears: without a context the request ends
// before the functor is called. The failed attempt leaves no context behind, so the second request
// fails in the same way.
TEST_F(ServiceProxyHandle, DefaultTypeWithoutBuilderIsUnsupported) {
    for (const int32_t coding : {0, 1}) {
        const MessagePtr reply = call("no-builder", coding, "/Test/record.svc", "a=1");
        EXPECT_EQ(reply->getType(), coding == 0 ? Message::XmlErrorReply : Message::JsonErrorReply);
        EXPECT_EQ(reply->getContent(),
                  coding == 0 ? unsupportedUIType
                              : R"({"http":{"error":"Unsupported UI Type. No builder available"}})");
    }
    EXPECT_EQ(UIContextHolder::getInstance().getContext("no-builder"), nullptr);
}

TEST_F(ServiceProxyHandle, FunctorGetsParametersKeyAndRawRequest) {
    auto socket = std::make_shared<Socket>(0, nullptr, 1);
    const std::string raw = "POST /ux/Test/record.svc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nb=2";
    socket->setRequest(raw, static_cast<int32_t>(raw.size()) - 3, static_cast<int32_t>(raw.size()));
    const MessagePtr reply = call("keep", 0, "/ux/Test/record.svc", "a=x+y&a=z&b=2", socket);
    EXPECT_EQ(reply->getType(), Message::XmlReply);
    EXPECT_EQ(reply->getContent(), "<Response><ok>yes</ok></Response>");
    EXPECT_EQ(recorder->last.parameters, (ParameterMap{{"a", "x y"}, {"b", "2"}}));
    EXPECT_EQ(recorder->last.key, "Test/record");
    EXPECT_EQ(recorder->last.request, raw);
}

// "keep" follows the coding it is given, while "xml" stays XML at coding 1 and "json" stays JSON
// at coding 0. The converter also turns the element name "Response" into "response".
TEST_F(ServiceProxyHandle, CodingComesFromTheReceiverUnlessTheContextSetsIt) {
    struct Case {
        std::string uiType;
        int32_t coding;
        int32_t type;
        std::string content;
    } cases[] = {
        {"keep", 0, Message::XmlReply, "<Response><ok>yes</ok></Response>"},
        {"keep", 1, Message::JsonReply, R"({"response":{"ok":"yes"}})"},
        {"xml", 1, Message::XmlReply, "<Response><ok>yes</ok></Response>"},
        {"json", 0, Message::JsonReply, R"({"response":{"ok":"yes"}})"},
    };
    for (const Case& c : cases) {
        const MessagePtr reply = call(c.uiType, c.coding, "/Test/record.svc", "");
        EXPECT_EQ(reply->getType(), c.type) << c.uiType << " " << c.coding;
        EXPECT_EQ(reply->getContent(), c.content) << c.uiType << " " << c.coding;
    }
}

// The exception's text becomes the content of the reply. At coding 0 it goes out unchanged, even
// when it is not XML; at coding 1 it is converted just like a successful answer.
TEST_F(ServiceProxyHandle, FunctorFailuresBecomeErrorReplies) {
    struct Case {
        std::string uri;
        int32_t coding;
        int32_t type;
        std::string content;
    } cases[] = {
        {"/Test/plainFailure.svc", 0, Message::XmlErrorReply, "Couldn't cast Store id or Affiliate id.."},
        {"/Test/xmlFailure.svc", 0, Message::XmlErrorReply, "<Response><fault>boom</fault></Response>"},
        {"/Test/xmlFailure.svc", 1, Message::JsonErrorReply, R"({"response":{"fault":"boom"}})"},
    };
    for (const Case& c : cases) {
        const MessagePtr reply = call("keep", c.coding, c.uri, "");
        EXPECT_EQ(reply->getType(), c.type) << c.uri;
        EXPECT_EQ(reply->getContent(), c.content) << c.uri;
    }
    // Not a standard exception: left to the front.
    EXPECT_THROW(call("keep", 0, "/Test/foreignFailure.svc", ""), int);
}

// ERROR and CRITICAL make the functor throw, which handle turns into an error reply, while an
// unknown type counts as a success with empty text. These functors keep their default reply
// time-out of 600 seconds, so a lost reply would hold the test that long.
TEST_F(ServiceProxyHandle, CatalogueCallsReachTheUpdateService) {
    TestResponder responder;
    const std::string serviceXml = "<Response><code>7</code></Response>";
    struct Case {
        std::string replyType;
        int32_t coding;
        int32_t type;
        std::string content;
    } cases[] = {
        {"SUCCESS", 1, Message::JsonReply, R"({"response":{"code":"7"}})"},
        {"SUCCESS", 0, Message::XmlReply, serviceXml},
        {"ERROR", 1, Message::JsonErrorReply, R"({"response":{"code":"7"}})"},
        {"CRITICAL", 0, Message::XmlErrorReply, serviceXml},
        // An empty reply goes through the converter like any other.
        {"Unknown", 1, Message::JsonReply, Xml2Json().convert("")},
        {"Unknown", 0, Message::XmlReply, ""},
    };
    for (const Case& c : cases) {
        responder.answerAlways(c.replyType, serviceXml);
        // "uiSessionId" is an ordinary parameter for the template and not the "sessionId" that
        // names a context, so no session check applies.
        const MessagePtr reply =
            call("bus", c.coding, "/ux/UpdateServiceProxySkeleton/checkForUpdates.svc", "uiSessionId=s%201");
        EXPECT_EQ(reply->getType(), c.type) << c.replyType;
        EXPECT_EQ(reply->getContent(), c.content) << c.replyType;
    }
    // Calling back() on an empty list is undefined, so the test stops here if no request arrived.
    ASSERT_FALSE(responder.requests().empty());
    EXPECT_EQ(servicetest::requestXml(*responder.requests().back()),
              "<checkForUpdates><uisessionId>s 1</uisessionId></checkForUpdates>");
}

}  // namespace
