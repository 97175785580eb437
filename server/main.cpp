// SPDX-License-Identifier: MIT
// share-server: see share_server.h and --help.
#include <cstdio>
#include <string_view>
#include <vector>

#include "server/options.h"
#include "server/platform.h"
#include "server/share_server.h"

int main(int argc, char* argv[]) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    share_server::ParseResult parsed = share_server::ParseOptions(args);
    if (!parsed.error.empty()) {
        // One line that names the fault; the whole usage would bury it.
        std::fprintf(stderr, "share-server: %s (share-server --help lists the options)\n",
                     parsed.error.c_str());
        return 2;
    }
    share_server::UseBinaryStdout();
    if (parsed.help) {
        std::fputs(share_server::UsageText().c_str(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::fputs(share_server::VersionText().c_str(), stdout);
        return 0;
    }
    share_server::InstallStopHandlers();
    return share_server::RunServer(parsed.options);
}
