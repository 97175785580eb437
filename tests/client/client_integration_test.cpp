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

// The builds whose programs run many times slower than a plain one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLinesPerClient = 4000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kLinesPerClient = 4000;
#else
constexpr std::size_t kLinesPerClient = 20000;
#endif
#else
constexpr std::size_t kLinesPerClient = 20000;
#endif

TEST(ClientsAtOnce, TwoPipedClientsEachGetTheirOwnReplies) {
    RunClientsAtOnce(Native(), 2, kLinesPerClient);
}

TEST(ClientsAtOnce, FourPipedClientsEachGetTheirOwnReplies) {
    RunClientsAtOnce(Native(), 4, kLinesPerClient);
}

}  // namespace
}  // namespace share_test
