// SPDX-License-Identifier: MIT
// The Windows build answers with the echo only: its command line refuses
// --coprocess and --per-request (see options.cpp).
#include "server/handler.h"

namespace share_server {

std::unique_ptr<Handler> MakeHandler(const HandlerOptions&) {
    return nullptr;
}

}  // namespace share_server
