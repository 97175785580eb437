// SPDX-License-Identifier: MIT
// The reply that the options ask for: the echo, or one of the misbehaving
// replies that tests and demonstrations use.
#pragma once

#include <string>
#include <string_view>

#include "library/share_server_api.h"
#include "server/handler.h"
#include "server/options.h"

namespace share_server {

class ReplyWriter {
  public:
    // `handler`, when not null, answers in place of the echo.
    ReplyWriter(const Options& options, Handler* handler);

    // Answers the request that `server` handed over; a share_server_status.
    // SHARE_SERVER_STOPPED when a stop came before the handler's answer:
    // nothing is written, and the request stays in flight for the next server.
    int Answer(share_server_end* server, std::string_view request);

  private:
    // The reply made from a request: request bytes in, reply bytes out (the
    // echo: "[server] " and the request, cut to what the view holds).
    std::string_view MakeReply(std::string_view request, std::size_t capacity);
    int AnswerWithHandler(share_server_end* server, std::string_view request);

    const Options& options_;
    Handler* handler_;
    std::string pattern_;
    std::string echo_;
};

}  // namespace share_server
