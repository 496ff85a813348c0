// The request as the front hands it on.
#include "request/RequestCarrier.h"

#include <strings.h>

void RequestCarrier::setRequest(const char* raw, int32_t headLength, int32_t dataLength) {
    setRequest(raw && dataLength > 0 ? std::string(raw, static_cast<size_t>(dataLength)) : std::string(),
               headLength, dataLength);
}

void RequestCarrier::setRequest(std::string raw, int32_t headLength, int32_t dataLength) {
    rawRequest_ = std::move(raw);
    headLength_ = headLength;
    dataLength_ = dataLength;
}

void RequestCarrier::addHeader(const std::string& name, const std::string& value) {
    if (strcasecmp(name.c_str(), "Origin") == 0) ++originHeaders_;
    headers_.emplace(name, value);
}

std::string RequestCarrier::bytesAfterHead() const {
    if (dataLength_ <= headLength_ || headLength_ < 0) return std::string();
    const auto from = static_cast<size_t>(headLength_);
    if (from >= rawRequest_.size()) return std::string();
    return rawRequest_.substr(from, static_cast<size_t>(dataLength_ - headLength_));
}
