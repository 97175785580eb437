// SPDX-License-Identifier: MIT
#include "server/handler.h"

namespace share_server {

// Scans the command once, tracking the open quote and whether a word has begun. Quotes join the
// text around them, so a'b c'd gives the single word "ab cd". On failure, the words finished so
// far stay in the output.
bool SplitCommand(std::string_view command, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool in_word = false;
    char quote = '\0';
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = '\0';
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 == command.size()) {
                return false;
            }
            const char next = command[++i];
            // Inside double quotes a backslash only escapes what is special there.
            if (quote == '"' && next != '"' && next != '\\' && next != '$' && next != '`') {
                word += c;
            }
            word += next;
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"') {
                quote = '\0';
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            // An opening quote begins a word even if nothing follows inside, so '' yields an empty
            // argument.
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words->push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before reuse.
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != '\0') {
        return false;
    }
    if (in_word) {
        words->push_back(std::move(word));
    }
    return true;
}

}  // namespace share_server
