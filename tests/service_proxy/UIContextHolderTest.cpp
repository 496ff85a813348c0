// The UI context holder: contexts are added once and never replaced.
#include <gtest/gtest.h>

#include <memory>

#include "PlainDescriptor.h"
#include "service_proxy/UIContextHolder.h"

namespace {

using servicetest::PlainDescriptor;

TEST(UIContextHolder, FirstContextOfAKeyStays) {
    UIContextHolder holder;
    EXPECT_EQ(holder.getContext("ux"), nullptr);
    const UIContext first = std::make_shared<PlainDescriptor>();
    holder.putContext("ux", first);
    holder.putContext("ux", std::make_shared<PlainDescriptor>());
    EXPECT_EQ(holder.getContext("ux"), first);
    // Keys compare byte for byte.
    EXPECT_EQ(holder.getContext("UX"), nullptr);
    EXPECT_EQ(holder.getContext(""), nullptr);
}

}  // namespace
