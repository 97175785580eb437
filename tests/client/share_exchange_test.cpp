// SPDX-License-Identifier: MIT
// Both ends of one exchange on a real view of one page: what each end writes
// stays inside the view, and what each reads stops at the view's end when
// the other left no NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/share_exchange.h"
#include "harness/private_store.h"
#include "win32/win32.h"

namespace {

constexpr DWORD kViewBytes = 4096;

class ShareExchangeTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store_.Create("share-exchange-unit", &error)) << error;
        store_.UseHere();
        send_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        recv_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(send_, nullptr) << GetLastError();
        ASSERT_NE(recv_, nullptr) << GetLastError();
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kViewBytes,
                                      nullptr);
        ASSERT_NE(mapping_, nullptr) << GetLastError();
        view_ =
            static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view_, nullptr) << GetLastError();
        std::memset(view_, '#', kViewBytes);
        channel_ = {send_, recv_, mapping_, view_};
        InitShareServerEnd(&end_, recv_, view_);
    }
    void TearDown() override {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (mapping_ != nullptr) CloseHandle(mapping_);
        if (recv_ != nullptr) CloseHandle(recv_);
        if (send_ != nullptr) CloseHandle(send_);
        store_.Remove();
    }

    bool ReplySignalled() { return WaitForSingleObject(recv_, 0) == WAIT_OBJECT_0; }

    harness::PrivateStore store_;
    HANDLE send_ = nullptr;
    HANDLE recv_ = nullptr;
    HANDLE mapping_ = nullptr;
    char* view_ = nullptr;
    ShareChannel channel_{};
    ShareServerEnd end_{};
};

TEST_F(ShareExchangeTest, ServerEndMeasuresTheWholeView) {
    EXPECT_EQ(end_.cbShareView, kViewBytes);
    EXPECT_EQ(end_.hEventRecv, recv_);
    EXPECT_EQ(end_.pShareView, view_);
}

TEST_F(ShareExchangeTest, RequestAndReplyGoThroughTheView) {
    WriteShareRequest(&channel_, "hello there", 5);
    EXPECT_EQ(std::memcmp(view_, "hello\0#", 7), 0);  // the NUL, and nothing beyond it

    std::size_t length = 0;
    const char* request = TakeShareRequest(&end_, &length);
    EXPECT_EQ(std::string(request, length), "hello");

    const std::string reply = "[server] hello";
    ASSERT_TRUE(AnswerShareRequest(&end_, reply.data(), reply.size()));
    EXPECT_TRUE(ReplySignalled());

    const char* text = ReadShareReply(&channel_, kViewBytes, &length);
    EXPECT_EQ(std::string(text, length), reply);
    EXPECT_EQ(view_[reply.size() + 1], '#');
}

// A view left without a NUL is read to its end and no further.
TEST_F(ShareExchangeTest, TextsWithoutNulStopAtTheViewsEnd) {
    std::size_t length = 0;
    TakeShareRequest(&end_, &length);
    EXPECT_EQ(length, kViewBytes);
    ReadShareReply(&channel_, kViewBytes, &length);
    EXPECT_EQ(length, kViewBytes);
    ReadShareReply(&channel_, 80, &length);  // the client's own bound, when it cannot measure
    EXPECT_EQ(length, 80u);
}

struct ReplyCase {
    const char* name;
    std::size_t reply_bytes;
    std::size_t written;  // bytes of text in the view, before its NUL
};

class ShareReplyFitTest : public ShareExchangeTest,
                          public testing::WithParamInterface<ReplyCase> {};

TEST_P(ShareReplyFitTest, ReplyIsCutToLeaveRoomForItsNul) {
    const ReplyCase& c = GetParam();
    const std::string reply(c.reply_bytes, 'r');
    ASSERT_TRUE(AnswerShareRequest(&end_, reply.data(), reply.size()));
    EXPECT_TRUE(ReplySignalled());
    std::size_t length = 0;
    ReadShareReply(&channel_, kViewBytes, &length);
    EXPECT_EQ(length, c.written);
    ASSERT_LT(c.written, kViewBytes);
    EXPECT_EQ(view_[c.written], '\0');
    if (c.written + 1 < kViewBytes) {
        EXPECT_EQ(view_[c.written + 1], '#');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ShareReplyFitTest,
    testing::Values(ReplyCase{"empty", 0, 0}, ReplyCase{"short", 15, 15},
                    ReplyCase{"fills_the_view", kViewBytes - 1, kViewBytes - 1},
                    ReplyCase{"one_byte_too_many", kViewBytes, kViewBytes - 1},
                    ReplyCase{"twice_the_view", 2 * kViewBytes, kViewBytes - 1}),
    [](const testing::TestParamInfo<ReplyCase>& param_info) {
        return std::string(param_info.param.name);
    });

// A view whose size the system could not tell is never written, though the
// client is still told.
TEST_F(ShareExchangeTest, ViewOfUnknownSizeIsNotWritten) {
    ShareServerEnd unmeasured = {recv_, view_, 0};
    ASSERT_TRUE(AnswerShareRequest(&unmeasured, "reply", 5));
    EXPECT_TRUE(ReplySignalled());
    EXPECT_EQ(view_[0], '#');
}

}  // namespace
