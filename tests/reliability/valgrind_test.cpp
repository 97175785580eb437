// SPDX-License-Identifier: MIT
// share-client under valgrind's memcheck: no invalid access, no use of
// uninitialised memory, no leak, over a scripted session and over a failed
// start-up.
#include <string>

#include "tests/reliability/reliability_support.h"

namespace share_reliability {
namespace {

// Runs share-client under memcheck, while the server it talks to is started without valgrind. Both
// cases read the verdict from the exit status: memcheck's error code is set to 1, which differs
// from the 0 of a good session and the 255 of a failed start-up.
class Valgrind : public ReliabilityTest {
  protected:
    void SetUp() override {
        // FAIL is fatal in SetUp, so the test body does not run, and a missing valgrind shows as a
        // failure rather than a skipped case.
        if (std::string(SHARE_VALGRIND_PATH).empty()) {
            FAIL() << "valgrind was not found when the build was configured (Debian package "
                      "valgrind); install it and configure again";
        }
    }

    RunResult RunClientUnderValgrind(std::string_view input) const {
        ProcessOptions options = ClientOptions();
        // Put in front of the client's own command line, so that valgrind takes the client's path
        // and arguments as the program to run.
        options.argv.insert(options.argv.begin(),
                            {SHARE_VALGRIND_PATH, "--quiet", "--error-exitcode=1",
                             "--leak-check=full", "--suppressions=" SHARE_VALGRIND_SUPPRESSIONS});
        return share_test::RunProcess(options, input, kClientTimeout);
    }
};

TEST_F(Valgrind, ScriptedSessionIsClean) {
    ASSERT_TRUE(StartServer());
    const std::string fits(79, 'f');
    // The explicit length 4 keeps the NUL byte and what follows it in the string. Neither this
    // line nor the 500-byte one may reach the server's log below, while "eXit" is an ordinary
    // request and only "Exit" ends the session.
    const RunResult run = RunClientUnderValgrind("hello\n\r\n" + std::string(500, 'L') + "\n" +
                                                 std::string("a\0b\n", 4) + fits + "\r\n" +
                                                 "\xff\xfe\n" + "eXit\nExit\n");
    EXPECT_EQ(run.exit.status, 0) << "valgrind found errors (status 1) or the client failed\n"
                                  << run.err;
    const std::string out = run.out;
    // rfind from position 0 is a prefix test. What the client prints between this prefix and the
    // replies looked for next is left unchecked.
    EXPECT_EQ(out.rfind(kBanner + Replies({"hello", ""}), 0), 0u) << out;
    EXPECT_NE(out.find(Replies({fits, "\xff\xfe", "eXit"})), std::string::npos) << out;
    EXPECT_EQ(LoggedRequests(store()),
              (std::vector<std::string>{"hello", "", fits, "\xff\xfe", "eXit"}));
    ASSERT_TRUE(StopServer());
}

TEST_F(Valgrind, FailedStartUpIsClean) {
    // No server was started, so the client finds no event to open.
    const RunResult run = RunClientUnderValgrind("hello\n");
    EXPECT_EQ(run.exit.status, 255) << "valgrind found errors (status 1) or the client failed\n"
                                    << run.err;
    EXPECT_EQ(run.out, std::string(kBanner) + "OpenEvent: Error 2\n");
}

}  // namespace
}  // namespace share_reliability
