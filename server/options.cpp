#include "server/options.h"

#include <charconv>
#include <limits>
#include <system_error>

// The project's name and version, given by the build.
#if !defined(SHARE_PROJECT_NAME) || !defined(SHARE_PROJECT_VERSION)
#error \
    "build share-server through CMake, which defines SHARE_PROJECT_NAME and SHARE_PROJECT_VERSION"
#endif

namespace share_server {
namespace {

enum class NumberParse { kOk, kNotANumber, kTooLarge };

template <typename Number>
NumberParse ParseNumber(std::string_view text, Number* out) {
    if (text.empty()) {
        return NumberParse::kNotANumber;
    }
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) {
        return NumberParse::kNotANumber;
    }
    if (error == std::errc::result_out_of_range) {
        return NumberParse::kTooLarge;
    }
    if (error != std::errc()) {
        return NumberParse::kNotANumber;
    }
    *out = value;
    return NumberParse::kOk;
}

// Splits "--name=value" into its two halves; `value` is empty without "=".
std::pair<std::string_view, std::optional<std::string_view>> SplitOption(std::string_view arg) {
    auto equals = arg.find('=');
    if (equals == std::string_view::npos) {
        return {arg, std::nullopt};
    }
    return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// Reads the value of a numeric option into `out`; says what is wrong in `error` otherwise.
template <typename Number>
bool ReadNumber(std::string_view name, std::optional<std::string_view> value, const char* takes,
                Number* out, std::string* error) {
    NumberParse parsed = value ? ParseNumber(*value, out) : NumberParse::kNotANumber;
    if (parsed == NumberParse::kTooLarge) {
        *error = std::string(name) + "=" + std::string(*value) + " is too large (at most " +
                 std::to_string(std::numeric_limits<Number>::max()) + ")";
        return false;
    }
    if (parsed != NumberParse::kOk) {
        *error = std::string(name) + " takes " + takes;
        return false;
    }
    return true;
}

}  // namespace

std::string VersionText() {
    return "share-server (" SHARE_PROJECT_NAME ") " SHARE_PROJECT_VERSION "\n";
}

std::string UsageText() {
    return "Usage: share-server [OPTION]...\n"
           "The reference server of share-client: creates the send event, the receive\n"
           "event and the file share of session 1, and answers each request with\n"
           "\"[server] \" followed by the request.\n"
           "\n"
           "Only one share-server runs at a time in an object namespace.\n"
           "It ends on SIGINT or SIGTERM (Ctrl+C, Ctrl+Break on Windows).\n"
           "\n"
           "Options:\n"
           "  --objects=all|send|events  create every object (all, the default), the\n"
           "                             send event only, or both events without the\n"
           "                             file share\n"
           "  --size=BYTES               size of the file share (default 4096; the\n"
           "                             client needs at least 80)\n"
           "  --read-only-share          create the file share read-only, so that no\n"
           "                             client can map it for writing\n"
           "  --no-write                 set the receive event without writing a reply\n"
           "  --reply-bytes=N            reply with N bytes of the pattern\n"
           "                             \"abc...xyzabc...\" and a NUL (must fit the view)\n"
           "  --fill                     fill the whole view with that pattern, with no\n"
           "                             NUL anywhere\n"
           "  --delay-ms=N               wait N milliseconds before each reply\n"
           "  --log=FILE                 write each request received to FILE, one per\n"
           "                             line; - is standard output\n"
           "  --exit-after=SECONDS       end by itself after SECONDS\n"
           "  -h, --help                 print this text and end\n"
           "  -V, --version              print the name and version and end\n"
           "\n"
           "Once its objects are ready it prints \"share-server: ready\" on standard\n"
           "output. Exit status: 0 when stopped, 1 on a failure (another server is\n"
           "running, an object cannot be created), 2 on a wrong command line.\n";
}

ParseResult ParseOptions(const std::vector<std::string_view>& args) {
    ParseResult result;
    Options& options = result.options;
    int reply_modes = 0;
    for (std::string_view arg : args) {
        auto split = SplitOption(arg);
        std::string_view name = split.first;
        std::optional<std::string_view> value = split.second;
        auto fail = [&](std::string message) {
            result.error = std::move(message);
            return result;
        };
        bool no_value = !value.has_value() || value->empty();
        bool has_value = value.has_value();

        if ((name == "--help" || name == "-h") && !has_value) {
            result.help = true;
        } else if ((name == "--version" || name == "-V") && !has_value) {
            result.version = true;
        } else if (name == "--objects") {
            if (value == "all") {
                options.objects = Objects::kAll;
            } else if (value == "send") {
                options.objects = Objects::kSendEvent;
            } else if (value == "events") {
                options.objects = Objects::kEventsOnly;
            } else {
                return fail("--objects takes all, send or events");
            }
        } else if (name == "--size") {
            const char* takes = "a number of bytes, at least 1";
            if (!ReadNumber(name, value, takes, &options.share_size, &result.error)) {
                return result;
            }
            if (options.share_size == 0) {
                return fail(std::string("--size takes ") + takes);
            }
        } else if (name == "--read-only-share" && !has_value) {
            options.read_only_share = true;
        } else if (name == "--no-write" && !has_value) {
            options.reply = ReplyMode::kNoWrite;
            ++reply_modes;
        } else if (name == "--reply-bytes") {
            if (!ReadNumber(name, value, "a number of bytes", &options.reply_bytes,
                            &result.error)) {
                return result;
            }
            options.reply = ReplyMode::kPattern;
            ++reply_modes;
        } else if (name == "--fill" && !has_value) {
            options.reply = ReplyMode::kFillView;
            ++reply_modes;
        } else if (name == "--delay-ms") {
            if (!ReadNumber(name, value, "a number of milliseconds", &options.delay_ms,
                            &result.error)) {
                return result;
            }
        } else if (name == "--log") {
            if (no_value) {
                return fail("--log takes a file name, or - for standard output");
            }
            options.log_path = std::string(*value);
        } else if (name == "--exit-after") {
            std::uint32_t seconds = 0;
            if (!ReadNumber(name, value, "a number of seconds", &seconds, &result.error)) {
                return result;
            }
            options.exit_after_seconds = seconds;
        } else {
            return fail("unknown option: " + std::string(arg));
        }
    }
    if (reply_modes > 1) {
        result.error = "--no-write, --reply-bytes and --fill exclude each other";
    }
    return result;
}

}  // namespace share_server
