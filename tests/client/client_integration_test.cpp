// SPDX-License-Identifier: MIT
// The integration table, run with the programs of this build.
#include <gtest/gtest.h>

#include "tests/client/client_cases.h"
#include "tests/support/build_kind.h"

namespace share_test {
namespace {

const Launcher& Native() {
    static const Launcher launcher = NativeLauncher(SHARE_CLIENT_PATH, SHARE_SERVER_PATH);
    return launcher;
}

class ClientTable : public testing::TestWithParam<std::size_t> {};

TEST_P(ClientTable, Run) {
    RunClientCase(ClientCases()[GetParam()], Native());
}

INSTANTIATE_TEST_SUITE_P(Native, ClientTable, testing::Range<std::size_t>(0, ClientCases().size()),
                         ClientCaseName);

constexpr std::size_t kLinesPerClient = Scaled(20000, 4000);

TEST(ClientsAtOnce, TwoPipedClientsEachGetTheirOwnReplies) {
    RunClientsAtOnce(Native(), 2, kLinesPerClient);
}

TEST(ClientsAtOnce, FourPipedClientsEachGetTheirOwnReplies) {
    RunClientsAtOnce(Native(), 4, kLinesPerClient);
}

// Two clients alternate their exchanges. This holds only once the layer hands
// a released mutex to the thread that waits for it: until then it FAILS on
// purpose (one client runs about a thousand exchanges in a row while the
// other waits).
TEST(ClientsAtOnce, TwoPipedClientsTakeTurns) {
    RunTwoClientsTakingTurns(Native(), 20000);
}

}  // namespace
}  // namespace share_test
