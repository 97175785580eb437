// SPDX-License-Identifier: MIT
#include "server/partial_objects.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "channel/share_names.h"
#include "library/handle.h"
#include "library/notices.h"
#include "library/server_lock.h"
#include "server/platform.h"

namespace share_server {

using share_library::Handle;
using share_library::MappedView;

bool AnswersNothing(const Options& options) {
    return options.objects != Objects::kAll || options.read_only_share;
}

int RunPartialObjects(const Options& options) {
    const share_library::Notices notices;
    share_library::ServerLock lock;
    if (lock.Take(notices) != share_library::ServerLock::Taken::kYes) {
        return 1;
    }
    Handle send_event(CreateEventA(nullptr, FALSE, FALSE, SHARE_EVENT_SEND_NAME));
    if (!send_event) {
        notices.Failure("CreateEventA", SHARE_EVENT_SEND_NAME, GetLastError());
        return 1;
    }
    Handle recv_event;
    Handle file_share;
    MappedView view;
    if (options.objects != Objects::kSendEvent) {
        recv_event = Handle(CreateEventA(nullptr, FALSE, FALSE, SHARE_EVENT_RECV_NAME));
        if (!recv_event) {
            notices.Failure("CreateEventA", SHARE_EVENT_RECV_NAME, GetLastError());
            return 1;
        }
    }
    if (options.objects == Objects::kAll) {
        file_share = Handle(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY,
                                               static_cast<DWORD>(options.share_size >> 32),
                                               static_cast<DWORD>(options.share_size),
                                               SHARE_FILE_SHARE_NAME));
        if (!file_share) {
            notices.ShareFailure("CreateFileMappingA", options.share_size, GetLastError());
            return 1;
        }
        view = MappedView(MapViewOfFile(file_share.get(), FILE_MAP_READ, 0, 0, 0));
        if (!view) {
            notices.ShareFailure("MapViewOfFile", options.share_size, GetLastError());
            return 1;
        }
    }
    std::fputs("share-server: ready\n", stdout);
    std::fflush(stdout);
    if (!lock.Announce(notices)) {
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = options.exit_after_seconds
                              ? Clock::now() + std::chrono::seconds(*options.exit_after_seconds)
                              : Clock::time_point::max();
    while (!StopRequested() && Clock::now() < deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        SleepMilliseconds(static_cast<std::uint32_t>(std::min<std::int64_t>(left.count(), 60000)));
    }
    return 0;
}

}  // namespace share_server
