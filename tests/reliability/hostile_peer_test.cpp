// SPDX-License-Identifier: MIT
// Hostile or odd peers: objects that belong to another user, peers in another
// PID namespace, and a file share smaller than the 80 bytes the client may
// write.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "tests/reliability/reliability_support.h"
#include "win32/win32.h"

namespace share_reliability {
namespace {

constexpr char kFileShareName[] = "Session\\1\\$MyFileShareName$";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Runs the program of `options` as the user nobody (uid and gid 65534).
ProcessOptions AsNobody(ProcessOptions options) {
    options.argv.insert(options.argv.begin(),
                        {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    return options;
}

// What the client says on stderr when the objects in `store` are another user's.
std::string OtherUsersObjects(const std::string& store) {
    return "share-client: the share-server's objects in the object store " + store +
           " belong to another user; run share-client as the user who runs share-server\n";
}

class ForeignUser : public ReliabilityTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "running a peer as another user needs root";
        }
        if (access(kSetpriv, X_OK) != 0) {
            GTEST_SKIP() << kSetpriv << " (util-linux) is missing: cannot run a peer as nobody";
        }
        // Both users reach the store: a sticky directory open to all, as the
        // machine-wide store is.
        ASSERT_EQ(chmod(store().work_dir().c_str(), 0711), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(store_dir().c_str(), 01777), 0) << std::strerror(errno);
        for (const char* program : {"share-client", "share-server"}) {
            ProcessOptions probe;
            probe.argv = {"/usr/bin/test", "-x", Programs().programs.at(program)};
            const RunResult can = share_test::RunProcess(AsNobody(probe), "", kShortWait);
            if (can.exit.status != 0) {
                GTEST_SKIP() << "nobody cannot run " << Programs().programs.at(program);
            }
        }
    }
};

TEST_F(ForeignUser, ServerOfAnotherUserIsRefusedToTheClient) {
    Process server;
    ASSERT_TRUE(server.Start(AsNobody(store().Options("share-server", {})))) << server.error();
    ASSERT_TRUE(server.WaitForOutput("share-server: ready\n", share_test::kReadyTimeout))
        << server.out() << server.err();

    const RunResult run = RunClient("hello\nexit\n");
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.out, std::string(kBanner) + "OpenEvent: Error 5\n");
    EXPECT_EQ(run.exit.status, 255);
    EXPECT_EQ(run.err, OtherUsersObjects(store_dir()));

    // Refused, not disturbed: the other user's own client is still served.
    const RunResult own =
        share_test::RunProcess(AsNobody(ClientOptions()), "mine\nexit\n", kClientTimeout);
    EXPECT_EQ(own.out, kBanner + Replies({"mine"}));
    EXPECT_EQ(own.exit.status, 0);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(share_test::kStopTimeout).status, 0);
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

TEST_F(ForeignUser, ClientOfAnotherUserIsRefused) {
    ASSERT_TRUE(StartServer());
    const RunResult run =
        share_test::RunProcess(AsNobody(ClientOptions()), "hello\nexit\n", kClientTimeout);
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.out, std::string(kBanner) + "OpenEvent: Error 5\n");
    EXPECT_EQ(run.exit.status, 255);
    EXPECT_EQ(run.err, OtherUsersObjects(store_dir()));
    EXPECT_EQ(LoggedRequests(store()), std::vector<std::string>{});

    const RunResult own = RunClient("mine\nexit\n");
    EXPECT_EQ(own.out, kBanner + Replies({"mine"}));
    ASSERT_TRUE(StopServer());
}

// A second server of another user in the shared store says whose server holds the store, in
// place of the bare error 5 of its lock's creation, and the first goes on.
TEST_F(ForeignUser, SecondServerOfAnotherUserSaysWhoseServerRuns) {
    Process server;
    ASSERT_TRUE(server.Start(AsNobody(store().Options("share-server", {})))) << server.error();
    ASSERT_TRUE(server.WaitForOutput("share-server: ready\n", share_test::kReadyTimeout))
        << server.out() << server.err();

    const RunResult second =
        share_test::RunProcess(store().Options("share-server", {}), "", kClientTimeout);
    EXPECT_EQ(second.exit.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "share-server: another user's share-server is running in the object "
              "store " +
                  store_dir() +
                  " (\"Session\\1\\$ShareServerLockName$\" is that user's); not "
                  "started\n");

    const RunResult own =
        share_test::RunProcess(AsNobody(ClientOptions()), "mine\nexit\n", kClientTimeout);
    EXPECT_EQ(own.out, kBanner + Replies({"mine"}));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(share_test::kStopTimeout).status, 0);
}

// Error 2 as another user: the server runs in its user's store, and the other user's client,
// in its own default store, names the store it searched.
TEST_F(ForeignUser, ClientOfAnotherUserNamesTheStoreItSearched) {
    ASSERT_TRUE(StartServer());
    const std::string runtime = store().work_dir() + "/runtime-nobody";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0) << std::strerror(errno);
    ProcessOptions client = AsNobody(ClientOptions());
    client.argv.insert(client.argv.begin(),
                       {"/usr/bin/env", "-u", "WIN32_OBJECTS_DIR", "XDG_RUNTIME_DIR=" + runtime});
    const RunResult run = share_test::RunProcess(client, "hello\nexit\n", kClientTimeout);
    EXPECT_EQ(run.out, std::string(kBanner) + "OpenEvent: Error 2\n");
    EXPECT_EQ(run.exit.status, 255);
    EXPECT_EQ(run.err,
              "share-client: no share-server is running for this user (searched the "
              "object store " +
                  runtime + "/win32-objects)\n");
    ASSERT_TRUE(StopServer());
}

// The server's pattern reply: what --fill writes over the whole view.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A file share of fewer than 80 bytes still gives a view of whole pages (as on
// Windows), so the client's 80-byte requests and the server's longer replies
// stay inside what is mapped; nothing faults.
struct SmallShareCase {
    const char* name;
    std::vector<std::string> server_args;
    std::string input;
    std::string replies;  // what follows the banner
};

void PrintTo(const SmallShareCase& c, std::ostream* os) {
    *os << c.name;
}

class SmallShare : public ReliabilityTest, public ::testing::WithParamInterface<SmallShareCase> {};

TEST_P(SmallShare, ClientAnswersNormallyAndNothingFaults) {
    const SmallShareCase& c = GetParam();
    ASSERT_TRUE(StartServer(c.server_args));
    const RunResult run = RunClient(c.input);
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.exit.status, 0) << "status " << run.exit.status;
    EXPECT_EQ(run.exit.signal, 0);
    EXPECT_EQ(run.out, kBanner + c.replies);
    ASSERT_TRUE(StopServer());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SmallShare,
    ::testing::Values(SmallShareCase{"TenBytesEcho",
                                     {"--size=10"},
                                     "abc\n" + std::string(79, 'q') + "\nexit\n",
                                     Replies({"abc", std::string(79, 'q')})},
                      SmallShareCase{"OneByteEcho", {"--size=1"}, "abc\nexit\n", Replies({"abc"})},
                      SmallShareCase{"TenBytesFilledWithoutNul",
                                     {"--size=10", "--fill"},
                                     "abc\nexit\n",
                                     Pattern(PageSize()) + "\n"},
                      SmallShareCase{"PageAndAByteFilledWithoutNul",
                                     {"--size=" + std::to_string(PageSize() + 1), "--fill"},
                                     "abc\nexit\n",
                                     Pattern(2 * PageSize()) + "\n"}),
    [](const ::testing::TestParamInfo<SmallShareCase>& param_info) {
        return std::string(param_info.param.name);
    });

using SmallShareWrites = ReliabilityTest;

// The client writes its request and its NUL, and not one byte more: after
// the exit word, the rest of a 10-byte share's page is as it was.
TEST_F(SmallShareWrites, ClientWritesOnlyItsRequestAndNul) {
    ASSERT_TRUE(StartServer({"--size=10"}));
    store().UseStoreHere();
    HANDLE share = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kFileShareName);
    ASSERT_NE(share, nullptr) << "error " << GetLastError();
    auto* view = static_cast<char*>(MapViewOfFile(share, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr) << "error " << GetLastError();
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(view, &region, sizeof region), 0u);
    ASSERT_EQ(region.RegionSize, PageSize());

    Process client;
    ASSERT_TRUE(client.Start(ClientOptions())) << client.error();
    client.Write(std::string(79, 'w') + "\n");
    ASSERT_TRUE(client.WaitForOutput("[server] " + std::string(79, 'w') + "\n", kShortWait))
        << client.out();
    std::memset(view, 'Z', region.RegionSize);
    client.Write("exit\n");
    client.CloseInput();
    EXPECT_EQ(client.Wait(kClientTimeout).status, 0);

    EXPECT_EQ(std::string(view, 5), std::string("exit\0", 5));
    const std::string rest(view + 5, region.RegionSize - 5);
    EXPECT_EQ(rest.find_first_not_of('Z'), std::string::npos)
        << "the client wrote beyond its request's NUL at byte " << 5 + rest.find_first_not_of('Z');

    UnmapViewOfFile(view);
    CloseHandle(share);
    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

// An object of another kind under the name of the clients' turn: the client
// says that it goes without turns, and serves its lines all the same.
TEST_F(ReliabilityTest, TurnNameTakenByAnotherKindOfObject) {
    store().UseStoreHere();
    HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, "Session\\1\\$MyClientTurnName$");
    ASSERT_NE(squatter, nullptr) << "error " << GetLastError();
    ASSERT_TRUE(StartServer());
    const RunResult run = RunClient("a\nb\nexit\n");
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, std::string(kBanner) +
                           "CreateMutex: Error 6; lines go without taking turns with other "
                           "clients\n" +
                           Replies({"a", "b"}));
    ASSERT_TRUE(StopServer());
    CloseHandle(squatter);
}

// A peer in a PID namespace of its own (a container that shares the store,
// `unshare -p`): the events and the file share work across namespaces, the
// mutexes do not, and the layer refuses them (error 50) with one line each.
constexpr char kUnshare[] = "/usr/bin/unshare";

ProcessOptions InNewPidNamespace(ProcessOptions options) {
    options.argv.insert(options.argv.begin(), {kUnshare, "--pid", "--kill-child"});
    return options;
}

// The layer's line for the mutex `name`, refused to a process of another
// namespace than its creator's.
bool ToldRefusal(const std::string& err, const std::string& name) {
    return err.find("win32: mutex \"" + name +
                    "\" refused (error 50): it belongs to PID namespace") != std::string::npos &&
           err.find("run every process that uses it in one PID namespace\n") != std::string::npos;
}

class OtherPidNamespace : public ReliabilityTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a PID namespace of its own needs root";
        }
        ProcessOptions probe;
        probe.argv = {"/usr/bin/true"};
        if (access(kUnshare, X_OK) != 0 ||
            share_test::RunProcess(InNewPidNamespace(probe), "", kShortWait).exit.status != 0) {
            GTEST_SKIP() << kUnshare << " (util-linux) cannot make a PID namespace here";
        }
    }
};

// The client takes no turns, says so in its own line, and is served.
TEST_F(OtherPidNamespace, ClientThereGoesWithoutTurns) {
    ASSERT_TRUE(StartServer());
    const RunResult run =
        share_test::RunProcess(InNewPidNamespace(ClientOptions()), "a\nb\nexit\n", kClientTimeout);
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, std::string(kBanner) +
                           "CreateMutex: Error 50; lines go without taking turns with other "
                           "clients\n" +
                           Replies({"a", "b"}));
    EXPECT_TRUE(ToldRefusal(run.err, "Session\\1\\$MyClientTurnName$")) << run.err;
    // Its watcher has no lock to watch either: no notices, but the line.
    EXPECT_TRUE(ToldRefusal(run.err, "Session\\1\\$ShareServerLockName$")) << run.err;
    ASSERT_TRUE(StopServer());
}

// A second server there cannot have the first one's lock: it does not start,
// and the first one serves on.
TEST_F(OtherPidNamespace, ServerThereDoesNotStartBesideOne) {
    ASSERT_TRUE(StartServer());
    const RunResult second = share_test::RunProcess(
        InNewPidNamespace(store().Options("share-server", {})), "", kClientTimeout);
    EXPECT_FALSE(second.exit.timed_out);
    EXPECT_EQ(second.exit.status, 1);
    EXPECT_TRUE(ToldRefusal(second.err, "Session\\1\\$ShareServerLockName$")) << second.err;
    EXPECT_NE(second.err.find("share-server: CreateMutexA \"Session\\1\\$ShareServerLockName$\" "
                              "failed: error 50\n"),
              std::string::npos)
        << second.err;
    const RunResult run = RunClient("c\nexit\n");
    EXPECT_EQ(run.out, std::string(kBanner) + Replies({"c"}));
    ASSERT_TRUE(StopServer());
}

}  // namespace
}  // namespace share_reliability
