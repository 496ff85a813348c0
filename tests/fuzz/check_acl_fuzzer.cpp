// The access list on any list text and client address: 1, 0 or -1, a logged reason exactly when the
// list is refused, and the last matching rule deciding (a valid list followed by a rule for every
// address always gives that rule's verdict). Input: four address bytes, then the list.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "engine/access_list.h"
#include "engine/context.h"

namespace {

int evaluate(server_context* context, const std::string& list, const socket_address& client, bool* logged) {
    std::string text = list;
    context->settings[OPT_ACCESS_CONTROL_LIST] = text.data();
    const int result = check_acl(context, &client);
    context->settings[OPT_ACCESS_CONTROL_LIST] = nullptr;
    const auto lines = fuzzsupport::takeLogLines();
    *logged = !lines.empty() && lines.front().rfind("check_acl: ", 0) == 0;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 4096) return 0;
    static server_context context;
    context.request_handler = fuzzsupport::recordingHandler;
    socket_address client{};
    client.len = sizeof(client.sin);
    client.sin.sin_family = AF_INET;
    memcpy(&client.sin.sin_addr.s_addr, data, 4);
    const char* text = reinterpret_cast<const char*>(data + 4);
    const std::string list(text, strnlen(text, size - 4));

    bool logged = false;
    const int result = evaluate(&context, list, client, &logged);
    FUZZ_CHECK(result == -1 || result == 0 || result == 1);
    FUZZ_CHECK((result == -1) == logged);
    if (result == -1 || list.empty()) return 0;
    // A list that ends with "," already has the separator the next rule needs.
    const std::string joined = list.back() == ',' ? list : list + ",";
    FUZZ_CHECK(evaluate(&context, joined + "-0.0.0.0/0", client, &logged) == 0);
    FUZZ_CHECK(evaluate(&context, joined + "+0.0.0.0/0", client, &logged) == 1);
    return 0;
}
