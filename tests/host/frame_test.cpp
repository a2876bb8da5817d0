#include "host/frame.h"

#include <gtest/gtest.h>

namespace zarn::host {
namespace {

TEST(FrameCodec, EncodesEmptyObjectHeader) {
    const auto bytes = encodeFrame("{}", {});
    const std::vector<std::uint8_t> want{2, 0, 0, 0, 0, 0, 0, 0, 0x7B, 0x7D};
    EXPECT_EQ(bytes, want);
}

}  // namespace
}  // namespace zarn::host
