// SPDX-License-Identifier: MIT
// Crashes and signals: a peer that dies in any way leaves nothing that wedges
// the next one, and nothing stays in the object store once every process is
// gone.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "client/server_watch.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/numbered_lines.h"
#include "tests/support/request_in_flight.h"
#include "win32/win32.h"

namespace share_reliability {
namespace {

using share_test::NumberedLines;
using share_test::NumberedReplies;

using std::chrono_literals::operator""ms;

double CpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class CrashTest : public ReliabilityTest {
  protected:
    // A server with a delay of `delay_ms` before each reply, and `*client`
    // started on `lines`, once the server has logged `logged` of them.
    ::testing::AssertionResult StartRequestInFlight(int delay_ms, std::string_view lines,
                                                    Process* client, std::size_t logged = 1) {
        std::string error;
        if (!share_test::StartRequestInFlight(store(), {}, delay_ms, lines, logged, client,
                                              &error)) {
            return ::testing::AssertionFailure() << error;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(CrashTest, ServerKilledBetweenExchangesLeavesNoStaleObjects) {
    ASSERT_TRUE(StartServer());
    const RunResult before = RunClient("before\nexit\n");
    EXPECT_EQ(before.out, kBanner + Replies({"before"}));
    EXPECT_EQ(before.exit.status, 0);

    ASSERT_TRUE(store().server().Signal(SIGKILL));
    EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);

    // The dead server's objects are gone with their last handle: a client
    // finds no server instead of waiting on dead objects.
    const RunResult orphan = RunClient("lost\nexit\n");
    EXPECT_FALSE(orphan.exit.timed_out);
    EXPECT_EQ(orphan.out, std::string(kBanner) + "OpenEvent: Error 2\n");
    EXPECT_EQ(orphan.exit.status, 255);

    // A new server is not taken for a running one, and serves.
    ASSERT_TRUE(StartServer());
    const RunResult after = RunClient("after\nexit\n");
    EXPECT_EQ(after.out, kBanner + Replies({"after"}));
    EXPECT_EQ(after.exit.status, 0);
    EXPECT_EQ(LoggedRequests(store()), std::vector<std::string>{"after"});

    // What the killed server left behind was cleared when its names were
    // used again.
    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

TEST_F(CrashTest, RestartedServerAnswersAClientThatOutlivedTheOldOne) {
    ASSERT_TRUE(StartServer());
    Process client;
    ASSERT_TRUE(client.Start(ClientOptions())) << client.error();
    client.Write("one\n");
    ASSERT_TRUE(client.WaitForOutput("[server] one\n", kShortWait)) << client.out();

    ASSERT_TRUE(store().server().Signal(SIGKILL));
    EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);

    // The client's handles keep the three objects alive, as on Windows.
    store().UseStoreHere();
    for (const char* name : {"Session\\1\\$MylEventSendName$", "Session\\1\\$MylEventRecvName$"}) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name);
        EXPECT_NE(event, nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << name;
        CloseHandle(event);
    }
    // The new server serves those same objects, so the client's next line is
    // answered.
    ASSERT_TRUE(StartServer());
    client.Write("two\n");
    EXPECT_TRUE(client.WaitForOutput("[server] two\n", kShortWait)) << client.out();
    client.Write("exit\n");
    client.CloseInput();
    const ExitStatus exit = client.Wait(kClientTimeout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(client.out(), kBanner + Replies({"one", "two"}));
    EXPECT_EQ(LoggedRequests(store()), std::vector<std::string>{"two"});

    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

// A server killed at any moment of a piped batch and started again: the
// client, which holds the objects meanwhile, gets every reply, right and in
// order, whatever the killed server was doing with the request in flight.
TEST_F(CrashTest, ServerKilledDuringABatchAndRestartedLosesNoReply) {
    const std::size_t lines =
        share_test::BatchForHandler(share_test::HandlerModeOfThisRun(), Scaled(200000, 20000));
    constexpr std::size_t kKills = 8;
    const std::string expected = kBanner + NumberedReplies(lines);
    ASSERT_TRUE(StartServer());
    Process client;
    ASSERT_TRUE(client.Start(ClientOptions())) << client.error();
    client.Write(NumberedLines(lines));
    client.CloseInput();
    for (std::size_t kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // Spread over the batch, by the output received so far.
        const std::size_t at = expected.size() * kill / (kKills + 1);
        ASSERT_TRUE(client.PumpUntil([&] { return client.out().size() >= at; }, kShortWait))
            << "got " << client.out().size() << " bytes";
        ASSERT_TRUE(store().server().Signal(SIGKILL));
        EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);
        ASSERT_TRUE(StartServer());
    }
    const ExitStatus exit = client.Wait(kClientTimeout);
    EXPECT_FALSE(exit.timed_out) << "the client waited for ever for a reply";
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(client.out() == expected)
        << "got " << client.out().size() << " bytes, expected " << expected.size();
    ASSERT_TRUE(StopServer());
}

// The same with the server killed while it holds a request (in its delay):
// the next server answers that request, once.
TEST_F(CrashTest, ServerKilledHoldingARequestIsAnsweredByTheNext) {
    Process client;
    ASSERT_TRUE(StartRequestInFlight(60000, "held\nnext\n", &client));
    client.CloseInput();
    ASSERT_TRUE(store().server().Signal(SIGKILL));
    EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);
    ASSERT_TRUE(StartServer());
    const ExitStatus exit = client.Wait(kClientTimeout);
    EXPECT_FALSE(exit.timed_out) << "the held request was not answered";
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(client.out(), kBanner + Replies({"held", "next"}));
    EXPECT_EQ(LoggedRequests(store()), (std::vector<std::string>{"held", "next"}));
    ASSERT_TRUE(StopServer());
}

TEST_F(CrashTest, ClientKilledMidExchangeDoesNotDisturbTheNextClient) {
    constexpr int kDelayMs = 300;
    Process doomed;
    ASSERT_TRUE(StartRequestInFlight(kDelayMs, "doomed\n", &doomed));
    ASSERT_TRUE(doomed.Signal(SIGKILL));
    EXPECT_EQ(doomed.Wait(kShortWait).signal, SIGKILL);
    // Let the server finish the reply that nobody will read.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs) + 1000ms);

    // Every reply the next client prints is the answer to its own request:
    // the reply announced to the dead client is not taken for one of them.
    const RunResult next = RunClient("a\nb\nc\nexit\n");
    EXPECT_EQ(next.out, kBanner + Replies({"a", "b", "c"}));
    EXPECT_EQ(next.exit.status, 0);
    EXPECT_EQ(LoggedRequests(store()), (std::vector<std::string>{"doomed", "a", "b", "c"}));

    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

TEST_F(CrashTest, RepliesReceivedAreOutBeforeTheClientWaitsLong) {
    // Piped input is never waited for, so only the wait for a slow reply
    // gets the replies before it out.
    // A second per reply: the client is killed well before the third comes.
    Process client;
    ASSERT_TRUE(StartRequestInFlight(1000, "a\nb\nc\nd\n", &client, 3));
    client.CloseInput();
    EXPECT_TRUE(client.WaitForOutput("[server] b\n", kShortWait)) << client.out();
    ASSERT_TRUE(client.Signal(SIGKILL));
    EXPECT_EQ(client.Wait(kShortWait).signal, SIGKILL);
    EXPECT_EQ(client.out(), kBanner + Replies({"a", "b"}));
    ASSERT_TRUE(StopServer());
}

// When the next client starts: already waiting for its turn when the one
// that holds it dies, or just after.
enum class NextClient { kWaitingForItsTurn, kStartedAfterTheDeath };

std::string NextClientName(NextClient next) {
    return next == NextClient::kWaitingForItsTurn ? "WaitingForItsTurn" : "StartedAfterTheDeath";
}

class ClientKilledOnASlowServer : public CrashTest,
                                  public ::testing::WithParamInterface<NextClient> {};

// A client killed while a server slower than any fixed wait (6 s) works on
// its request: the next client, which learns from the abandoned turn that one
// died inside its exchange, prints only its own replies.
TEST_P(ClientKilledOnASlowServer, NextClientGetsOnlyItsOwnReplies) {
    Process victim;
    ASSERT_TRUE(StartRequestInFlight(6000, "dead-request\n", &victim));
    Process next;
    if (GetParam() == NextClient::kWaitingForItsTurn) {
        ASSERT_TRUE(next.Start(ClientOptions())) << next.error();
        next.Write("mine1\nmine2\n");
        next.CloseInput();
        next.PumpUntil([] { return false; }, 200ms);
    }
    ASSERT_TRUE(victim.Signal(SIGKILL));
    EXPECT_EQ(victim.Wait(kShortWait).signal, SIGKILL);
    if (GetParam() == NextClient::kStartedAfterTheDeath) {
        ASSERT_TRUE(next.Start(ClientOptions())) << next.error();
        next.Write("mine1\nmine2\n");
        next.CloseInput();
    }
    const ExitStatus exit = next.Wait(kClientTimeout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(next.out(), kBanner + Replies({"mine1", "mine2"}));
    EXPECT_EQ(LoggedRequests(store()),
              (std::vector<std::string>{"dead-request", "mine1", "mine2"}));
    ASSERT_TRUE(StopServer());
}

INSTANTIATE_TEST_SUITE_P(Crashes, ClientKilledOnASlowServer,
                         ::testing::Values(NextClient::kWaitingForItsTurn,
                                           NextClient::kStartedAfterTheDeath),
                         [](const ::testing::TestParamInfo<NextClient>& param_info) {
                             return NextClientName(param_info.param);
                         });

// A foreign server: only the three objects the client opens, none of the
// reference server's own (no flush, no lock), and an answer that takes 4.5 s.
// This test process plays it, so nothing of share-server's protocol is there.
class ForeignSlowServer {
  public:
    ForeignSlowServer()
        : send_(CreateEventA(nullptr, FALSE, FALSE, "Session\\1\\$MylEventSendName$")),
          recv_(CreateEventA(nullptr, FALSE, FALSE, "Session\\1\\$MylEventRecvName$")),
          share_(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    "Session\\1\\$MyFileShareName$")),
          view_(share_ != nullptr
                    ? static_cast<char*>(MapViewOfFile(share_, FILE_MAP_WRITE, 0, 0, 0))
                    : nullptr) {}
    ~ForeignSlowServer() {
        stop_ = true;
        if (send_ != nullptr) SetEvent(send_);
        if (thread_.joinable()) thread_.join();
        if (view_ != nullptr) UnmapViewOfFile(view_);
        for (HANDLE h : {send_, recv_, share_}) {
            if (h != nullptr) CloseHandle(h);
        }
    }
    bool Ready() const { return send_ && recv_ && view_; }
    int Taken() const { return taken_; }
    void Start() {
        thread_ = std::thread([this] {
            while (WaitForSingleObject(send_, INFINITE) == WAIT_OBJECT_0 && !stop_) {
                const std::string request(view_, strnlen(view_, 80));
                ++taken_;
                for (int i = 0; i < 45 && !stop_; ++i) std::this_thread::sleep_for(100ms);
                std::snprintf(view_, 4096, "[server] %s", request.c_str());
                SetEvent(recv_);
            }
        });
    }

  private:
    HANDLE send_;
    HANDLE recv_;
    HANDLE share_;
    char* view_;
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

// The limit that remains against a server that does not cooperate: a client
// killed while such a server works on its request leaves its reply to the
// next client, which waits 3 s for it and then takes the late reply for the
// answer to its own first line.
TEST_F(CrashTest, ForeignServerSlowerThanTheWaitGivesTheNextClientOneWrongReply) {
    store().UseStoreHere();
    ForeignSlowServer server;
    ASSERT_TRUE(server.Ready()) << "error " << GetLastError();
    server.Start();
    Process victim;
    ASSERT_TRUE(victim.Start(ClientOptions())) << victim.error();
    victim.Write("dead-request\n");
    ASSERT_TRUE(victim.PumpUntil([&] { return server.Taken() == 1; }, kShortWait));
    ASSERT_TRUE(victim.Signal(SIGKILL));
    EXPECT_EQ(victim.Wait(kShortWait).signal, SIGKILL);
    const RunResult next = RunClient("mine1\n");
    EXPECT_EQ(next.exit.status, 0);
    EXPECT_EQ(next.out, kBanner + Replies({"dead-request"})) << "the limit closed?";
}

// Where in its exchange a client dies holding the turn. The dying client is a
// thread of the test that takes the turn as share-client does and ends
// without giving it back, which abandons the turn just as a killed process
// does, at a point a signal could not be timed to hit.
enum class DeathPoint {
    kBeforeItsSignal,      // the request is in the view, the send event not set
    kAfterItsSignal,       // the send event set, the server may not have woken
    kWhileTheServerWorks,  // the server took the request and works on it
    kAfterTheReplySignal,  // the reply and its signal are there, not taken
    kAfterTakingTheReply,  // the reply taken, the turn not given back
};

struct DeathCase {
    DeathPoint point;
    int delay_ms;  // the server's --delay-ms
    NextClient next;
};

std::string DeathPointName(DeathPoint point) {
    switch (point) {
        case DeathPoint::kBeforeItsSignal:
            return "BeforeItsSignal";
        case DeathPoint::kAfterItsSignal:
            return "AfterItsSignal";
        case DeathPoint::kWhileTheServerWorks:
            return "WhileTheServerWorks";
        case DeathPoint::kAfterTheReplySignal:
            return "AfterTheReplySignal";
        case DeathPoint::kAfterTakingTheReply:
            return "AfterTakingTheReply";
    }
    return "?";
}

class ClientDiesHoldingTheTurn : public CrashTest, public ::testing::WithParamInterface<DeathCase> {
  protected:
    // The dying client's exchange, up to `point`, on a thread that then ends
    // holding the turn.
    // `on_turn` runs on the test's own thread once the dying client has the
    // turn (a child started from the dying thread would die with it).
    void DieHoldingTheTurn(DeathPoint point, const std::function<void()>& on_turn) {
        std::promise<void> taken;
        std::promise<void> go_on;
        std::thread dying([&] {
            HANDLE turn = CreateMutexA(nullptr, FALSE, "Session\\1\\$MyClientTurnName$");
            HANDLE send = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Session\\1\\$MylEventSendName$");
            HANDLE recv = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Session\\1\\$MylEventRecvName$");
            HANDLE share = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE,
                                            "Session\\1\\$MyFileShareName$");
            char* view = share != nullptr ? static_cast<char*>(MapViewOfFile(
                                                share, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0))
                                          : nullptr;
            EXPECT_TRUE(turn != nullptr && send != nullptr && recv != nullptr && view != nullptr)
                << "error " << GetLastError();
            EXPECT_EQ(WaitForSingleObject(turn, INFINITE), WAIT_OBJECT_0);
            taken.set_value();
            go_on.get_future().wait();
            std::memcpy(view, "dead-request", sizeof "dead-request");
            if (point != DeathPoint::kBeforeItsSignal) {
                SetEvent(send);
            }
            if (point == DeathPoint::kWhileTheServerWorks) {
                EXPECT_TRUE(AwaitLogged(1));
            }
            if (point == DeathPoint::kAfterTheReplySignal) {
                // Taken to see it, and set again for nobody.
                EXPECT_EQ(WaitForSingleObject(recv, 60000), WAIT_OBJECT_0);
                SetEvent(recv);
            }
            if (point == DeathPoint::kAfterTakingTheReply) {
                EXPECT_EQ(WaitForSingleObject(recv, 60000), WAIT_OBJECT_0);
            }
            UnmapViewOfFile(view);
            CloseHandle(share);
            CloseHandle(recv);
            CloseHandle(send);
            CloseHandle(turn);
        });
        taken.get_future().wait();
        on_turn();
        go_on.set_value();
        dying.join();
    }

    bool AwaitLogged(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + kShortWait;
        while (LoggedRequests(store()).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// Wherever the client that held the turn died, and however slow the server,
// the next client prints only its own replies, in order.
TEST_P(ClientDiesHoldingTheTurn, NextClientGetsOnlyItsOwnReplies) {
    const DeathCase c = GetParam();
    ASSERT_TRUE(StartServer({"--delay-ms=" + std::to_string(c.delay_ms)}));
    store().UseStoreHere();
    Process next;
    auto start_next = [&] {
        if (!next.Start(ClientOptions())) {
            ADD_FAILURE() << next.error();
            return;
        }
        next.Write("mine1\nmine2\n");
        next.CloseInput();
    };
    if (c.next == NextClient::kStartedAfterTheDeath) {
        DieHoldingTheTurn(c.point, [] {});
        start_next();
    } else {
        DieHoldingTheTurn(c.point, [&] {
            start_next();
            next.PumpUntil([] { return false; }, 200ms);
            EXPECT_EQ(LoggedRequests(store()), std::vector<std::string>{}) << "sent out of turn";
        });
    }
    const ExitStatus exit = next.Wait(kClientTimeout);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(next.out(), kBanner + Replies({"mine1", "mine2"}));
    // The dead request was answered or not, but nothing of the next client's
    // was lost or sent twice.
    std::vector<std::string> logged = LoggedRequests(store());
    logged.erase(std::remove(logged.begin(), logged.end(), "dead-request"), logged.end());
    EXPECT_EQ(logged, (std::vector<std::string>{"mine1", "mine2"}));
    ASSERT_TRUE(StopServer());
}

std::vector<DeathCase> DeathCases() {
    std::vector<DeathCase> cases;
    for (DeathPoint point : {DeathPoint::kBeforeItsSignal, DeathPoint::kAfterItsSignal,
                             DeathPoint::kWhileTheServerWorks, DeathPoint::kAfterTheReplySignal,
                             DeathPoint::kAfterTakingTheReply}) {
        for (int delay_ms : {0, 50, 6000}) {
            for (NextClient next :
                 {NextClient::kWaitingForItsTurn, NextClient::kStartedAfterTheDeath}) {
                cases.push_back({point, delay_ms, next});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Deaths, ClientDiesHoldingTheTurn, ::testing::ValuesIn(DeathCases()),
                         [](const ::testing::TestParamInfo<DeathCase>& param_info) {
                             const DeathCase& c = param_info.param;
                             return DeathPointName(c.point) + "_Delay" +
                                    std::to_string(c.delay_ms) + "ms_" + NextClientName(c.next);
                         });

// Clients killed at random points of their exchanges, one after another,
// while another client runs through its lines and a last one starts after
// them: every reply that any of them prints is its own, in order. Seeded, so
// that a failure can be replayed (the seed is in the message).
// On the layer of 683c0b8 this FAILS in about one run in five: now and then
// the survivor takes the turn as if nobody had died inside an exchange and
// prints one reply that is not its own (its own request, then a doubled
// prefix). With the layer's rewritten mutexes it has passed 20 runs in 20.
class ClientsKilledAtRandom : public CrashTest, public ::testing::WithParamInterface<int> {};

// The lines of client `who`, with what it prints for them in `*replies`.
std::string RequestsOf(const std::string& who, std::size_t count, std::string* replies) {
    *replies = kBanner + NumberedReplies(count, who + " ");
    return NumberedLines(count, who + " ");
}

TEST_P(ClientsKilledAtRandom, NoClientPrintsAnotherClientsReply) {
    const int delay_ms = GetParam();
    const unsigned seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffff);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t kills = Scaled(40, 15);
    ASSERT_TRUE(StartServer({"--delay-ms=" + std::to_string(delay_ms)}));

    std::string survivor_replies;
    const std::string survivor_lines = RequestsOf(
        "survivor",
        delay_ms == 0
            ? share_test::BatchForHandler(share_test::HandlerModeOfThisRun(), Scaled(100000, 20000))
            : 1500,
        &survivor_replies);
    Process survivor;
    ASSERT_TRUE(survivor.Start(ClientOptions())) << survivor.error();
    survivor.Write(survivor_lines);
    survivor.CloseInput();

    for (std::size_t k = 0; k < kills; ++k) {
        const std::string who = "victim" + std::to_string(k);
        std::string victim_replies;
        Process victim;
        ASSERT_TRUE(victim.Start(ClientOptions())) << victim.error();
        victim.Write(RequestsOf(who, 1000, &victim_replies));
        const auto kill_at =
            std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40000);
        while (std::chrono::steady_clock::now() < kill_at) {
            victim.PumpUntil([] { return false; }, 1ms);
            survivor.PumpUntil([] { return false; }, 1ms);
        }
        ASSERT_TRUE(victim.Signal(SIGKILL));
        EXPECT_EQ(victim.Wait(kShortWait).signal, SIGKILL);
        EXPECT_EQ(victim.out(), victim_replies.substr(0, victim.out().size())) << who;
    }

    std::string late_replies;
    const RunResult late = RunClient(RequestsOf("late", 50, &late_replies));
    EXPECT_EQ(late.exit.status, 0);
    EXPECT_TRUE(late.out == late_replies) << late.out;

    const ExitStatus exit = survivor.Wait(kClientTimeout);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
    const std::size_t differ =
        static_cast<std::size_t>(std::mismatch(survivor.out().begin(), survivor.out().end(),
                                               survivor_replies.begin(), survivor_replies.end())
                                     .first -
                                 survivor.out().begin());
    const std::size_t shown = differ > 60 ? differ - 60 : 0;
    EXPECT_TRUE(survivor.out() == survivor_replies)
        << "got " << survivor.out().size() << " bytes, expected " << survivor_replies.size()
        << "; from byte " << shown << " got:\n"
        << survivor.out().substr(shown, 200) << "\nexpected:\n"
        << survivor_replies.substr(shown, 200);
    ASSERT_TRUE(StopServer());
}

INSTANTIATE_TEST_SUITE_P(Deaths, ClientsKilledAtRandom, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return "Delay" + std::to_string(param_info.param) + "ms";
                         });

// A client dies while a server works on its request, the server is killed
// too, and the next client asks for its flush with no server there: the next
// server serves that flush first, and does not answer the dead client's
// request (which its record holds) into the next client's exchange.
TEST_F(CrashTest, RestartedServerServesAPendingFlushFirst) {
    Process victim;
    ASSERT_TRUE(StartRequestInFlight(60000, "dead-request\n", &victim));
    // The next client holds the objects meanwhile, waiting for the turn.
    Process next;
    ASSERT_TRUE(next.Start(ClientOptions())) << next.error();
    next.Write("mine1\nmine2\n");
    next.CloseInput();
    next.PumpUntil([] { return false; }, 200ms);
    ASSERT_TRUE(victim.Signal(SIGKILL));
    EXPECT_EQ(victim.Wait(kShortWait).signal, SIGKILL);
    ASSERT_TRUE(store().server().Signal(SIGKILL));
    EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);
    EXPECT_TRUE(next.PumpUntil([&] { return next.err() == SERVER_WATCH_GONE; }, kShortWait))
        << next.err();
    EXPECT_EQ(next.out().find("[server]"), std::string::npos) << next.out();

    ASSERT_TRUE(StartServer());
    const ExitStatus exit = next.Wait(kClientTimeout);
    EXPECT_FALSE(exit.timed_out) << "the flush was not served";
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(next.out(), kBanner + Replies({"mine1", "mine2"}));
    EXPECT_EQ(LoggedRequests(store()), (std::vector<std::string>{"mine1", "mine2"}));
    ASSERT_TRUE(StopServer());
}

// How the server ends under a client, and where the client is meanwhile.
struct ServerDeathCase {
    int signal_number;  // SIGKILL: killed; SIGTERM: stopped cleanly
    bool in_its_wait;   // the client waits for a reply; otherwise for input
};

class ServerDiesUnderAClient : public CrashTest,
                               public ::testing::WithParamInterface<ServerDeathCase> {};

// The client says in one line on standard error that its server has gone,
// waits without spinning, says in one more that a new server has taken over,
// and is answered by it; its standard output is what it would have been.
TEST_P(ServerDiesUnderAClient, ClientSaysSoAndIsAnsweredByTheNext) {
    const ServerDeathCase c = GetParam();
    Process client;
    if (c.in_its_wait) {
        ASSERT_TRUE(StartRequestInFlight(60000, "one\n", &client));
    } else {
        ASSERT_TRUE(StartRequestInFlight(0, "one\n", &client));
        ASSERT_TRUE(client.WaitForOutput("[server] one\n", kShortWait)) << client.out();
    }
    EXPECT_EQ(client.err(), "");
    ASSERT_TRUE(store().server().Signal(c.signal_number));
    EXPECT_FALSE(store().server().Wait(kShortWait).timed_out);
    EXPECT_TRUE(client.PumpUntil([&] { return client.err() == SERVER_WATCH_GONE; }, kShortWait))
        << client.err();
    // Nobody answers for two seconds: the client sleeps meanwhile, and says
    // nothing more.
    client.PumpUntil([] { return false; }, 2000ms);
    EXPECT_EQ(client.err(), SERVER_WATCH_GONE);

    ASSERT_TRUE(StartServer());
    EXPECT_TRUE(client.PumpUntil(
        [&] { return client.err() == std::string(SERVER_WATCH_GONE) + SERVER_WATCH_BACK; },
        kShortWait))
        << client.err();
    client.Write("two\n");
    client.CloseInput();
    const ExitStatus exit = client.Wait(kClientTimeout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_LT(CpuSeconds(exit.usage), 1.0) << "the client spun while its server was away";
    EXPECT_EQ(client.out(), kBanner + Replies({"one", "two"})) << store().server().err();
    EXPECT_EQ(client.err(), std::string(SERVER_WATCH_GONE) + SERVER_WATCH_BACK);
    ASSERT_TRUE(StopServer());
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, ServerDiesUnderAClient,
    ::testing::Values(ServerDeathCase{SIGKILL, true}, ServerDeathCase{SIGKILL, false},
                      ServerDeathCase{SIGTERM, true}, ServerDeathCase{SIGTERM, false}),
    [](const ::testing::TestParamInfo<ServerDeathCase>& param_info) {
        return std::string(param_info.param.signal_number == SIGKILL ? "Killed" : "Stopped") +
               (param_info.param.in_its_wait ? "_InItsWait" : "_ReadingInput");
    });

// A client started while no server runs, on objects that another client still
// holds: it says at once that none is running, and is answered once one is.
TEST_F(CrashTest, ClientStartedWithNoServerSaysSoAndWaitsForOne) {
    ASSERT_TRUE(StartServer());
    Process holder;
    ASSERT_TRUE(holder.Start(ClientOptions())) << holder.error();
    holder.Write("a1\n");
    ASSERT_TRUE(holder.WaitForOutput("[server] a1\n", kShortWait)) << holder.out();
    ASSERT_TRUE(store().server().Signal(SIGKILL));
    EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);
    EXPECT_TRUE(holder.PumpUntil([&] { return holder.err() == SERVER_WATCH_GONE; }, kShortWait))
        << holder.err();

    Process late;
    ASSERT_TRUE(late.Start(ClientOptions())) << late.error();
    late.Write("b1\n");
    EXPECT_TRUE(late.PumpUntil([&] { return late.err() == SERVER_WATCH_NONE_RUNNING; }, kShortWait))
        << late.err();

    ASSERT_TRUE(StartServer());
    const std::string back = std::string(SERVER_WATCH_NONE_RUNNING) + SERVER_WATCH_BACK;
    EXPECT_TRUE(late.PumpUntil([&] { return late.err() == back; }, kShortWait)) << late.err();
    EXPECT_TRUE(late.WaitForOutput("[server] b1\n", kShortWait)) << late.out();
    late.CloseInput();
    EXPECT_EQ(late.Wait(kClientTimeout).status, 0);
    EXPECT_EQ(late.out(), kBanner + Replies({"b1"}));
    EXPECT_EQ(late.err(), back);

    holder.Write("a2\n");
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(kClientTimeout).status, 0);
    EXPECT_EQ(holder.out(), kBanner + Replies({"a1", "a2"}));
    EXPECT_EQ(holder.err(), std::string(SERVER_WATCH_GONE) + SERVER_WATCH_BACK);
    ASSERT_TRUE(StopServer());
}

TEST_F(CrashTest, RepeatedCrashesLeaveNothingBehind) {
    const std::size_t cycles = Scaled(50, 20);
    std::vector<std::string> serving;
    for (std::size_t i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        // Every other cycle the server dies while a client waits for its
        // answer, and the client is killed after it.
        const bool mid_exchange = i % 2 == 1;
        const std::string request = "cycle " + std::to_string(i);
        Process client;
        ASSERT_TRUE(StartRequestInFlight(mid_exchange ? 60000 : 0, request + "\n", &client));
        if (!mid_exchange) {
            ASSERT_TRUE(client.WaitForOutput("[server] " + request + "\n", kShortWait));
        }
        // What a serving server keeps, its record included (made once it is ready).
        if (serving.empty()) {
            serving = StoreEntries(store_dir());
        }
        ASSERT_TRUE(store().server().Signal(SIGKILL));
        EXPECT_EQ(store().server().Wait(kShortWait).signal, SIGKILL);
        ASSERT_TRUE(client.Signal(SIGKILL));
        EXPECT_EQ(client.Wait(kShortWait).signal, SIGKILL);

        // At most the dead objects' own files are left, waiting for their
        // names to be used again: nothing accumulates.
        for (const std::string& entry : StoreEntries(store_dir())) {
            EXPECT_NE(std::find(serving.begin(), serving.end(), entry), serving.end())
                << "left behind: " << entry;
        }
    }
    const RunResult orphan = RunClient("lost\nexit\n");
    EXPECT_EQ(orphan.out, std::string(kBanner) + "OpenEvent: Error 2\n");
    ASSERT_TRUE(StartServer());
    const RunResult after = RunClient("after\nexit\n");
    EXPECT_EQ(after.out, kBanner + Replies({"after"}));
    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

// Where the client is blocked when the signal comes.
enum class Blocked { kInItsWait, kReadingInput };

void PrintTo(Blocked blocked, std::ostream* os) {
    *os << (blocked == Blocked::kInItsWait ? "in its wait" : "reading input");
}

// A console program blocked in its wait for a reply, or in reading its next
// line, dies of SIGINT or SIGTERM; it holds nothing that outlives it.
class BlockedClientSignal : public CrashTest,
                            public ::testing::WithParamInterface<std::tuple<int, Blocked>> {};

TEST_P(BlockedClientSignal, EndsTheClientAndLeavesAnEmptyStore) {
    const auto [signal_number, blocked] = GetParam();
    // In the wait: the server takes a minute to answer.
    Process client;
    ASSERT_TRUE(
        StartRequestInFlight(blocked == Blocked::kInItsWait ? 60000 : 0, "block here\n", &client));
    if (blocked == Blocked::kReadingInput) {
        ASSERT_TRUE(client.WaitForOutput("[server] block here\n", kShortWait)) << client.out();
    }
    // A blocked client sleeps: over two seconds it uses next to no processor
    // time.
    std::this_thread::sleep_for(2000ms);

    ASSERT_TRUE(client.Signal(signal_number));
    const ExitStatus exit = client.Wait(kShortWait);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.signal, signal_number) << "status " << exit.status;
    EXPECT_LT(CpuSeconds(exit.usage), 1.0) << "the client spun while it was blocked";
    // It prints nothing of its own on the way out. (In the wait, its banner
    // may still sit in the output buffer that a pipe gets: output is flushed
    // before a read that would block, not before the wait, and the signal ends
    // the client unflushed.)
    if (blocked == Blocked::kInItsWait) {
        EXPECT_TRUE(client.out().empty() || client.out() == kBanner) << client.out();
    } else {
        EXPECT_EQ(client.out(), kBanner + Replies({"block here"}));
    }

    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, BlockedClientSignal,
    ::testing::Combine(::testing::Values(SIGINT, SIGTERM),
                       ::testing::Values(Blocked::kInItsWait, Blocked::kReadingInput)),
    [](const ::testing::TestParamInfo<std::tuple<int, Blocked>>& param_info) {
        return std::string(std::get<0>(param_info.param) == SIGINT ? "SIGINT" : "SIGTERM") +
               (std::get<1>(param_info.param) == Blocked::kInItsWait ? "_InItsWait"
                                                                     : "_ReadingInput");
    });

}  // namespace
}  // namespace share_reliability
