// SPDX-License-Identifier: MIT
#include "server/reply_writer.h"

#include <algorithm>
#include <cstdio>

namespace share_server {
namespace {

constexpr std::string_view kReplyPrefix = "[server] ";

char PatternByte(std::size_t index) {
    return static_cast<char>('a' + index % 26);
}

}  // namespace

ReplyWriter::ReplyWriter(const Options& options, Handler* handler)
    : options_(options), handler_(handler) {
    if (options.reply == ReplyMode::kPattern) {
        for (std::size_t i = 0; i < options.reply_bytes; ++i) {
            pattern_ += PatternByte(i);
        }
    }
}

std::string_view ReplyWriter::MakeReply(std::string_view request, std::size_t capacity) {
    echo_.assign(kReplyPrefix);
    echo_.append(request);
    return std::string_view(echo_).substr(0, capacity);
}

int ReplyWriter::AnswerWithHandler(share_server_end* server, std::string_view request) {
    const std::size_t capacity = share_server_reply_capacity(server);
    HandlerAnswer answer = handler_->Ask(request, capacity);
    if (answer.kind == HandlerAnswer::Kind::kStopped) {
        return SHARE_SERVER_STOPPED;
    }
    if (answer.text.size() > capacity) {
        // The program's replies come cut to `capacity` already; what is longer here is a
        // failure's own words in a small view, which the handler has told in full.
        if (answer.kind == HandlerAnswer::Kind::kReply) answer.full_bytes = answer.text.size();
        answer.text.resize(capacity);
    }
    if (answer.full_bytes > answer.text.size()) {
        std::fprintf(stderr, "share-server: a reply of %llu bytes was cut to %zu to fit the view\n",
                     static_cast<unsigned long long>(answer.full_bytes), answer.text.size());
    }
    return share_server_reply(server, answer.text.data(), answer.text.size());
}

int ReplyWriter::Answer(share_server_end* server, std::string_view request) {
    if (handler_ != nullptr) {
        return AnswerWithHandler(server, request);
    }
    switch (options_.reply) {
        case ReplyMode::kEcho: {
            std::string_view reply = MakeReply(request, share_server_reply_capacity(server));
            return share_server_reply(server, reply.data(), reply.size());
        }
        case ReplyMode::kPattern:
            return share_server_reply(server, pattern_.data(), pattern_.size());
        case ReplyMode::kFillView: {
            // No NUL: the client must stop at the view's end.
            char* view = nullptr;
            std::size_t length = 0;
            int status = share_server_view(server, &view, &length);
            if (status != SHARE_SERVER_OK) {
                return status;
            }
            for (std::size_t i = 0; i < length; ++i) {
                view[i] = PatternByte(i);
            }
            return share_server_reply_in_view(server);
        }
        case ReplyMode::kNoWrite:
            return share_server_reply_in_view(server);
    }
    return SHARE_SERVER_E_ARGUMENT;
}

}  // namespace share_server
