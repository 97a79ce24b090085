// The real window under Xvfb: a bastion's session recordings, videos served through the relay,
// play.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace qor::test {}  // namespace qor::test
