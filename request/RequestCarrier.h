// What the front hands a receiver of one request: the raw request and its headers, as the engine
// received them. A service call reads the raw request from it; a web socket request gets a Socket,
// which is a carrier that also serves the connection; a file request needs nothing more. Filled on the
// request's worker before routing, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "request/MessageSender.h"

class RequestCarrier : public MessageSender {
  public:
    // raw holds dataLength bytes (zero bytes included).
    void setRequest(const char* raw, int32_t headLength, int32_t dataLength);
    void setRequest(std::string raw, int32_t headLength, int32_t dataLength);
    // A name already present keeps its first value; names compare exactly. Origin headers are counted in
    // any letter case, as a web socket request with more than one of them is refused.
    void addHeader(const std::string& name, const std::string& value);

    // The bytes received for the request (request line, headers, blank line and what followed).
    const std::string& getRawRequest() const override { return rawRequest_; }
    int32_t getHeadLength() const { return headLength_; }
    int32_t getDataLength() const { return dataLength_; }
    const std::map<std::string, std::string>& getHeaders() const { return headers_; }
    size_t originHeaders() const { return originHeaders_; }
    // What came after the head (the first client bytes of a web socket, or key 3 of draft 76).
    std::string bytesAfterHead() const;

  private:
    std::string rawRequest_;
    int32_t headLength_ = 0;
    int32_t dataLength_ = 0;
    std::map<std::string, std::string> headers_;
    size_t originHeaders_ = 0;
};
