// Test helper: a UI descriptor with no manifest behind it, which leaves the receiver's response coding as
// it is; for tests that need a UI context and nothing of a descriptor's content.
#pragma once

#include <string>

#include "service_proxy/UIDescriptor.h"

namespace servicetest {

class PlainDescriptor : public UIDescriptor {
  public:
    PlainDescriptor() : UIDescriptor(nullptr) {}
    std::string getDirectory() override { return {}; }
    void load() override {}
    void parse(const std::string&) override {}
    std::string toXml() override { return {}; }
};

}  // namespace servicetest
