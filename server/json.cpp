// SPDX-License-Identifier: MIT
#include "server/json.h"

#include <memory>
#include <unordered_set>
#include <vector>

namespace tolvane::server::json {

namespace {

// A key as the parser reads it: escapes resolved, so "a" and "\u0061" are one key.
std::string keyText(std::string_view raw)
{
    if (raw.find('\\') == std::string_view::npos)
        return std::string(raw.substr(1, raw.size() - 2));
    const QByteArray array = "[" + QByteArray(raw.data(), static_cast<qsizetype>(raw.size())) + "]";
    return QJsonDocument::fromJson(array).array().at(0).toString().toStdString();
}

} // namespace

bool hasDuplicateKey(std::string_view text)
{
    // One entry per open container: the keys seen so far for an object (made at its first
    // key), nothing for an array.
    struct Open {
        bool object = false;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };
    std::vector<Open> open;
    bool expectKey = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '{':
            open.push_back({true, nullptr});
            expectKey = true;
            break;
        case '[':
            open.push_back({false, nullptr});
            expectKey = false;
            break;
        case '}':
        case ']':
            if (!open.empty())
                open.pop_back();
            expectKey = false;
            break;
        case ',': expectKey = !open.empty() && open.back().object; break;
        case ':': expectKey = false; break;
        case '"': {
            const std::size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            if (expectKey && !open.empty()) {
                auto& keys = open.back().keys;
                if (!keys)
                    keys = std::make_unique<std::unordered_set<std::string>>();
                if (!keys->insert(keyText(text.substr(start, i + 1 - start))).second)
                    return true;
            }
            expectKey = false;
            break;
        }
        default: break;
        }
    }
    return false;
}

} // namespace tolvane::server::json
