// SPDX-License-Identifier: MIT
// The reply that the options ask for: the echo, or one of the misbehaving
// replies that tests and demonstrations use.
#pragma once

#include <string>
#include <string_view>

#include "library/share_server_api.h"
#include "server/options.h"

namespace share_server {

class ReplyWriter {
  public:
    explicit ReplyWriter(const Options& options);

    // Answers the request that `server` handed over; a share_server_status.
    int Answer(share_server_end* server, std::string_view request);

  private:
    // The reply made from a request: request bytes in, reply bytes out (the
    // echo: "[server] " and the request, cut to what the view holds).
    std::string_view MakeReply(std::string_view request, std::size_t capacity);

    const Options& options_;
    std::string pattern_;
    std::string echo_;
};

}  // namespace share_server
