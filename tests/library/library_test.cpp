// SPDX-License-Identifier: MIT
// The server library's C API as a user's server calls it, in-process, with a
// client played by the channel's own code on another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channel/share_channel.h"
#include "channel/share_exchange.h"
#include "channel/share_turn.h"
#include "channel/share_view.h"
#include "harness/private_store.h"
#include "library/share_server_api.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWaitMs = 10000;

// One client exchange, as share-client makes it: in its turn, the request
// and its NUL at byte 0, the send event, the reply read from byte 0.
std::string Exchange(const std::string& request) {
    ShareChannel channel{};
    DWORD error = 0;
    if (OpenShareChannel(&channel, &error) != SHARE_CHANNEL_OK) {
        CloseShareChannel(&channel);
        return "<no channel: error " + std::to_string(error) + ">";
    }
    ShareTurn turn{};
    OpenShareTurn(&turn);
    TakeShareTurn(&turn, &channel);
    WriteShareRequest(&channel, request.data(), request.size());
    std::string reply = "<no reply>";
    if (ExchangeRequest(&channel, nullptr) == WAIT_OBJECT_0) {
        std::size_t length = 0;
        const char* text = ReadShareReply(&channel, ShareViewLength(channel.pShareView), &length);
        reply.assign(text, length);
    }
    ReleaseShareTurn(&turn);
    CloseShareTurn(&turn);
    CloseShareChannel(&channel);
    return reply;
}

class ServerLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store_.Create("share-library", &error)) << error;
        store_.UseHere();
        record_ = store_.work_dir() + "/record";
    }

    // A server with its record in the test's work directory and its notices
    // kept in notices_.
    share_server_end* Open() {
        share_server_config config{};
        config.record_path = record_.c_str();
        config.notice = [](void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        };
        config.notice_context = &notices_;
        share_server_end* server = nullptr;
        EXPECT_EQ(share_server_open(&config, &server), SHARE_SERVER_OK);
        return server;
    }

    // Takes the next request; empty (and a failure) when none came.
    std::string Next(share_server_end* server) {
        const char* request = nullptr;
        std::size_t length = 0;
        int status = share_server_next(server, kWaitMs, &request, &length);
        EXPECT_EQ(status, SHARE_SERVER_OK) << share_server_status_text(status);
        return status == SHARE_SERVER_OK ? std::string(request, length) : std::string();
    }

    harness::PrivateStore store_;
    std::string record_;
    std::vector<std::string> notices_;
};

TEST_F(ServerLibrary, EachRequestGetsTheReplyGiven) {
    share_server_end* server = Open();
    ASSERT_NE(server, nullptr);
    for (const std::string request : {"hello", "", "two words"}) {
        auto client = std::async(std::launch::async, Exchange, request);
        std::string taken = Next(server);
        EXPECT_EQ(taken, request);
        std::string reply = std::to_string(taken.size()) + ":" + taken;
        EXPECT_EQ(share_server_reply(server, reply.data(), reply.size()), SHARE_SERVER_OK);
        EXPECT_EQ(client.get(), reply);
    }
    share_server_close(server);
    EXPECT_TRUE(notices_.empty()) << notices_.front();
}

// Every entry point refuses a NULL where it needs an object, and changes
// nothing: the server goes on serving afterwards.
TEST_F(ServerLibrary, NullsAreRefused) {
    share_server_end* server = Open();
    ASSERT_NE(server, nullptr);
    const char* request = nullptr;
    std::size_t length = 0;
    char* view = nullptr;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"open without a place for the server", [] { return share_server_open(nullptr, nullptr); }},
        {"next without a server", [&] { return share_server_next(nullptr, 0, &request, &length); }},
        {"next without a request pointer",
         [&] { return share_server_next(server, 0, nullptr, &length); }},
        {"next without a length", [&] { return share_server_next(server, 0, &request, nullptr); }},
        {"reply without a server", [] { return share_server_reply(nullptr, "x", 1); }},
        {"reply of bytes at NULL", [&] { return share_server_reply(server, nullptr, 1); }},
        {"view without a server", [&] { return share_server_view(nullptr, &view, &length); }},
        {"view without a view pointer",
         [&] { return share_server_view(server, nullptr, &length); }},
        {"view without a length", [&] { return share_server_view(server, &view, nullptr); }},
        {"reply in view without a server", [] { return share_server_reply_in_view(nullptr); }},
        {"stop without a server", [] { return share_server_stop(nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), SHARE_SERVER_E_ARGUMENT) << c.name;
    }
    EXPECT_EQ(share_server_reply_capacity(nullptr), 0u);
    share_server_close(nullptr);

    auto client = std::async(std::launch::async, Exchange, "still served");
    EXPECT_EQ(Next(server), "still served");
    EXPECT_EQ(share_server_reply(server, "yes", 3), SHARE_SERVER_OK);
    EXPECT_EQ(client.get(), "yes");
    share_server_close(server);
}

// A call out of order is refused and loses nothing: the request handed over
// still waits for its reply, and gets it.
TEST_F(ServerLibrary, CallsOutOfOrderAreRefusedAndLoseNothing) {
    share_server_end* server = Open();
    ASSERT_NE(server, nullptr);
    char* view = nullptr;
    std::size_t view_length = 0;
    EXPECT_EQ(share_server_reply(server, "early", 5), SHARE_SERVER_E_ORDER);
    EXPECT_EQ(share_server_reply_in_view(server), SHARE_SERVER_E_ORDER);
    EXPECT_EQ(share_server_view(server, &view, &view_length), SHARE_SERVER_E_ORDER);

    auto client = std::async(std::launch::async, Exchange, "first");
    ASSERT_EQ(Next(server), "first");
    const char* again = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(share_server_next(server, 0, &again, &length), SHARE_SERVER_E_ORDER);
    EXPECT_EQ(client.wait_for(100ms), std::future_status::timeout) << "a reply went out";
    EXPECT_EQ(share_server_reply(server, "answer", 6), SHARE_SERVER_OK);
    EXPECT_EQ(client.get(), "answer");
    // Answered once: a second reply has no request to go to.
    EXPECT_EQ(share_server_reply(server, "twice", 5), SHARE_SERVER_E_ORDER);
    share_server_close(server);
}

// A reply that does not fit the view with its NUL is refused whole, never
// cut; the request still waits, and a reply that fills the view arrives whole.
TEST_F(ServerLibrary, ReplyLongerThanTheViewIsRefusedAndTheRequestStays) {
    share_server_end* server = Open();
    ASSERT_NE(server, nullptr);
    const std::size_t capacity = share_server_reply_capacity(server);
    ASSERT_GE(capacity, 4095u);
    std::string too_long(capacity + 1, 'x');
    std::string fits(capacity, 'y');

    auto client = std::async(std::launch::async, Exchange, "big one");
    ASSERT_EQ(Next(server), "big one");
    EXPECT_EQ(share_server_reply(server, too_long.data(), too_long.size()),
              SHARE_SERVER_E_TOO_LONG);
    EXPECT_EQ(client.wait_for(100ms), std::future_status::timeout) << "a reply went out";
    EXPECT_EQ(share_server_reply(server, fits.data(), fits.size()), SHARE_SERVER_OK);
    EXPECT_EQ(client.get(), fits);
    share_server_close(server);
}

// A reply written in the view itself, the request's copy still readable.
TEST_F(ServerLibrary, ReplyWrittenInTheView) {
    share_server_end* server = Open();
    ASSERT_NE(server, nullptr);
    auto client = std::async(std::launch::async, Exchange, "abc");
    const char* request = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(share_server_next(server, kWaitMs, &request, &length), SHARE_SERVER_OK);
    char* view = nullptr;
    std::size_t view_length = 0;
    ASSERT_EQ(share_server_view(server, &view, &view_length), SHARE_SERVER_OK);
    ASSERT_GT(view_length, length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        view[i] = request[length - 1 - i];
    }
    view[length] = '\0';
    EXPECT_EQ(std::string(request, length), "abc");
    EXPECT_EQ(share_server_reply_in_view(server), SHARE_SERVER_OK);
    EXPECT_EQ(client.get(), "cba");
    share_server_close(server);
}

TEST_F(ServerLibrary, NextEndsOnTimeOutAndOnStop) {
    share_server_end* server = Open();
    ASSERT_NE(server, nullptr);
    const char* request = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(share_server_next(server, 20, &request, &length), SHARE_SERVER_TIMEOUT);
    std::thread stopper([server] {
        std::this_thread::sleep_for(50ms);
        share_server_stop(server);
    });
    EXPECT_EQ(share_server_next(server, SHARE_SERVER_INFINITE, &request, &length),
              SHARE_SERVER_STOPPED);
    stopper.join();
    // Stopped for good.
    EXPECT_EQ(share_server_next(server, SHARE_SERVER_INFINITE, &request, &length),
              SHARE_SERVER_STOPPED);
    share_server_close(server);
}

// One server at a time: a second is refused while the first holds the lock
// (from another thread: a mutex is its owner thread's again), and starts
// once the first has closed.
TEST_F(ServerLibrary, SecondServerIsRefusedWhileOneRuns) {
    share_server_end* first = Open();
    ASSERT_NE(first, nullptr);
    std::vector<std::string> second_notices;
    auto open_second = [&] {
        share_server_config config{};
        config.record_path = "";
        config.notice = [](void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        };
        config.notice_context = &second_notices;
        share_server_end* second = nullptr;
        int status = share_server_open(&config, &second);
        share_server_close(second);
        return status;
    };
    EXPECT_EQ(std::async(std::launch::async, open_second).get(), SHARE_SERVER_E_RUNNING);
    ASSERT_EQ(second_notices.size(), 1u);
    EXPECT_NE(second_notices[0].find("another share-server is running"), std::string::npos);
    share_server_close(first);
    EXPECT_EQ(std::async(std::launch::async, open_second).get(), SHARE_SERVER_OK);
}

// A server that ends holding a request it did not answer leaves it in the
// record; the next server hands it over first, once, and its client, which
// waited all along, gets that answer.
TEST_F(ServerLibrary, RequestLeftUnansweredIsAnsweredOnceByTheNextServer) {
    share_server_end* first = Open();
    ASSERT_NE(first, nullptr);
    auto client = std::async(std::launch::async, Exchange, "owed");
    ASSERT_EQ(Next(first), "owed");
    share_server_close(first);
    EXPECT_EQ(client.wait_for(100ms), std::future_status::timeout) << "a reply went out";

    share_server_end* second = Open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Next(second), "owed");
    EXPECT_EQ(share_server_reply(second, "paid", 4), SHARE_SERVER_OK);
    EXPECT_EQ(client.get(), "paid");
    const char* request = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(share_server_next(second, 200, &request, &length), SHARE_SERVER_TIMEOUT)
        << "handed over again: " << std::string(request, length);
    share_server_close(second);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_NE(notices_[0].find("died holding a request; answered now"), std::string::npos);
}

TEST(ServerLibraryStatus, EveryStatusHasItsOwnWords) {
    const int statuses[] = {
        SHARE_SERVER_OK,         SHARE_SERVER_STOPPED,     SHARE_SERVER_TIMEOUT,
        SHARE_SERVER_E_ARGUMENT, SHARE_SERVER_E_ORDER,     SHARE_SERVER_E_TOO_LONG,
        SHARE_SERVER_E_RUNNING,  SHARE_SERVER_E_NO_MEMORY, SHARE_SERVER_E_SYSTEM};
    std::vector<std::string> texts;
    for (int status : statuses) {
        texts.push_back(share_server_status_text(status));
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    EXPECT_STREQ(share_server_status_text(12345), "unknown status");
}

}  // namespace
