// SPDX-License-Identifier: MIT
// Load: very many exchanges through one client, and very many clients one
// after another through one server; nothing lost, reordered or torn, and
// nothing left over in the object store.
#include <chrono>
#include <string>

#include "tests/reliability/reliability_support.h"

namespace share_reliability {
namespace {

// Request `index`: its number, then a run of letters whose length and content
// change from one request to the next (1 to 79 bytes in all), so that a reply
// torn between two requests, or one answered twice, never passes for another.
std::string Request(std::size_t index) {
    std::string text = std::to_string(index);
    text += ':';
    const std::size_t extra = (index * 37) % (79 - text.size());
    for (std::size_t i = 0; i < extra; ++i) {
        text += static_cast<char>('a' + (index + i * 7) % 26);
    }
    return text;
}

using LoadTest = ReliabilityTest;

TEST_F(LoadTest, EveryOneOfAMillionExchangesIsAnsweredInOrder) {
    const std::size_t total = Scaled(1'000'000, 250'000);
    // Lines in flight: enough to keep both processes busy, few enough to keep
    // the pipes and the test's buffers small.
    constexpr std::size_t kWindow = 8192;
    constexpr std::size_t kBatch = 2048;

    ASSERT_TRUE(StartServer());
    Process client;
    ASSERT_TRUE(client.Start(ClientOptions())) << client.error();
    ASSERT_TRUE(client.WaitForOutput(kBanner, kShortWait)) << client.out();
    ASSERT_EQ(client.out().compare(0, sizeof kBanner - 1, kBanner), 0);

    std::size_t sent = 0;
    std::size_t checked = 0;
    std::size_t offset = sizeof kBanner - 1;
    std::string mismatch;
    // Checks each complete reply line as it arrives.
    auto check_output = [&] {
        const std::string& out = client.out();
        while (mismatch.empty()) {
            const std::size_t end = out.find('\n', offset);
            if (end == std::string::npos) {
                break;
            }
            const std::string_view line(out.data() + offset, end - offset);
            const std::string expected = "[server] " + Request(checked);
            if (line != expected) {
                mismatch = "reply " + std::to_string(checked) + ": expected \"" + expected +
                           "\", got \"" + std::string(line) + "\"";
                break;
            }
            offset = end + 1;
            ++checked;
        }
    };
    while (checked < total && mismatch.empty()) {
        if (sent < total && sent - checked <= kWindow - kBatch) {
            std::string batch;
            for (std::size_t i = 0; i < kBatch && sent < total; ++i) {
                batch += Request(sent++);
                batch += '\n';
            }
            client.Write(batch);
        }
        const bool moved = client.PumpUntil(
            [&] {
                check_output();
                return !mismatch.empty() || checked == total ||
                       (sent < total && sent - checked <= kWindow - kBatch);
            },
            kShortWait);
        ASSERT_TRUE(moved) << "no reply for " << kShortWait.count() << " ms after reply " << checked
                           << " of " << total << " (" << sent << " sent)";
    }
    ASSERT_EQ(mismatch, "");
    EXPECT_EQ(checked, total);

    client.Write("exit\n");
    client.CloseInput();
    const ExitStatus exit = client.Wait(kClientTimeout);
    EXPECT_EQ(exit.status, 0);
    // Nothing after the last reply: no reply twice, none to the exit word.
    EXPECT_EQ(client.out().size(), offset);

    ASSERT_TRUE(StopServer());
    const std::vector<std::string> logged = LoggedRequests(store());
    ASSERT_EQ(logged.size(), total) << "the server saw a different number of requests";
    for (std::size_t i = 0; i < total; i += 1 + total / 1000) {
        ASSERT_EQ(logged[i], Request(i));
    }
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

TEST_F(LoadTest, AThousandClientsOneAfterAnotherAreEachAnswered) {
    constexpr std::size_t clients = 1000;
    ASSERT_TRUE(StartServer());
    // The server's entries, taken once the first client is answered: the
    // server makes its record just after it says it is ready.
    std::vector<std::string> serving;

    std::vector<std::string> requests;
    for (std::size_t i = 0; i < clients; ++i) {
        const std::string request = "client " + std::to_string(i);
        requests.push_back(request);
        const RunResult run = RunClient(request + "\nexit\n");
        ASSERT_EQ(run.out, kBanner + Replies({request})) << "client " << i;
        ASSERT_EQ(run.exit.status, 0) << "client " << i;
        if (i == 0) {
            serving = StoreEntries(store_dir());
            ASSERT_FALSE(serving.empty());
        }
        if (i % 100 == 99) {
            // Each client's handles are gone with it: only the server's
            // objects are in the store.
            ASSERT_EQ(StoreEntries(store_dir()), serving) << "after client " << i;
        }
    }
    EXPECT_EQ(StoreEntries(store_dir()), serving);
    EXPECT_EQ(LoggedRequests(store()), requests);

    ASSERT_TRUE(StopServer());
    EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace share_reliability
