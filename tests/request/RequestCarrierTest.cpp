// The request carrier the front hands to receivers: the raw request whole (zero bytes included), the
// first value of a header name, Origin headers counted in any letter case (a web socket request with two
// is refused), and the bytes that came after the head.
#include "request/RequestCarrier.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(RequestCarrier, KeepsTheRawRequestWholeAndTheFirstValueOfEachHeader) {
    RequestCarrier carrier;
    const std::string raw = "GET /a.ws HTTP/1.1\r\nHost: x\r\n\r\nab\0cd"s;
    carrier.setRequest(raw.data(), static_cast<int32_t>(raw.size() - 5), static_cast<int32_t>(raw.size()));
    carrier.addHeader("Host", "first");
    carrier.addHeader("Host", "second");
    carrier.addHeader("host", "other case");
    EXPECT_EQ(carrier.getRawRequest(), raw);
    EXPECT_EQ(carrier.getHeaders().at("Host"), "first");
    EXPECT_EQ(carrier.getHeaders().at("host"), "other case");
    EXPECT_EQ(carrier.bytesAfterHead(), "ab\0cd"s);
}

TEST(RequestCarrier, CountsOriginHeadersInAnyLetterCase) {
    RequestCarrier carrier;
    carrier.addHeader("Origin", "http://127.0.0.1:1");
    carrier.addHeader("ORIGIN", "http://evil.example");
    carrier.addHeader("Origins", "not one");
    EXPECT_EQ(carrier.originHeaders(), 2u);
}

TEST(RequestCarrier, BytesAfterTheHeadAreOnlyThoseReceived) {
    struct Case {
        const char* name;
        std::string raw;
        int32_t head, data;
        std::string after;
    };
    const std::string raw = "GET / HTTP/1.1\r\n\r\nxyz";
    for (const Case& c :
         {Case{"none beyond the head", raw.substr(0, 18), 18, 18, ""}, Case{"three", raw, 18, 21, "xyz"},
          Case{"a data length short of the raw text", raw, 18, 19, "x"},
          Case{"no head length", raw, -1, 21, ""}, Case{"a head past the raw text", raw, 30, 40, ""}}) {
        RequestCarrier carrier;
        carrier.setRequest(c.raw, c.head, c.data);
        EXPECT_EQ(carrier.bytesAfterHead(), c.after) << c.name;
    }
}

}  // namespace
