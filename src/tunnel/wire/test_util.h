#pragma once

// The wire tests use the stream test helpers under their own namespace.

#include "net/test_util.h"

namespace ph::wire::testing {
using net::testing::AsBytes;
using net::testing::ReadAll;
using net::testing::RunCo;
}  // namespace ph::wire::testing
