// SPDX-License-Identifier: MIT
// The stop request and what the server asks of it, the same on both platforms; each
// platform's stop handlers make it (platform_posix.cpp, platform_windows.cpp).
#include "server/stop_request.h"

#include <chrono>

#include "server/platform.h"

namespace share_server {
namespace {

StopRequest& stop_request = *new StopRequest;

}  // namespace

StopRequest& ProcessStopRequest() {
    return stop_request;
}

bool StopRequested() {
    return stop_request.Made();
}

void RequestStop() {
    stop_request.Make();
}

void StopServerOnStop(share_server_end* server) {
    stop_request.StopServer(server);
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    stop_request.Sleep(std::chrono::milliseconds(milliseconds));
}

}  // namespace share_server
