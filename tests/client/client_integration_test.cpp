// The integration table, run with the programs of this build.
#include <gtest/gtest.h>

#include "tests/client/client_cases.h"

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

}  // namespace
}  // namespace share_test
