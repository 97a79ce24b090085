#include <gtest/gtest.h>

#include "relay/probe.hpp"
#include "relay/upstream.hpp"
#include "tests/support/support.hpp"

namespace qor {
namespace {

using test::run_await;
using test::test_certs;
using test::TlsServerOptions;
using test::TlsTestServer;

TEST(Connect, SmokeProbeAndPin) {
    Runtime runtime(2);
    TlsTestServer server(test_certs().ecdsa);
    auto probed = run_await(runtime, probe_fingerprint(server.address()));
    ASSERT_TRUE(probed) << probed.error().display();
    EXPECT_EQ(*probed, test_certs().ecdsa.fingerprint);

    auto pinned = run_await(runtime, connect_upstream(server.address(), test_certs().ecdsa.fingerprint));
    ASSERT_TRUE(pinned) << pinned.error().display();
    auto changed = run_await(runtime, connect_upstream(server.address(), test_certs().other.fingerprint));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().display(),
              "le certificat du serveur a changé (nouvelle empreinte : " + test_certs().ecdsa.fingerprint + ")");
}

}  // namespace
}  // namespace qor
