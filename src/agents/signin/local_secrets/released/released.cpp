#include "agents/signin/local_secrets/released/released.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/released/stores.h"
#include "agents/signin/local_secrets/secret_text.h"

namespace corvane::agents::local_secrets::released {

namespace {

using Json = nlohmann::ordered_json;

// The form a value takes inside JSON text: its JSON string without the
// quotes around it.
std::string json_form(std::string_view value) {
    std::string text = Json(std::string{value}).dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) {
        wipe(text);
        return {};
    }
    const auto last = text.find_last_not_of('"');
    std::string form = text.substr(first, last - first + 1);
    wipe(text);
    return form;
}

}  // namespace

Store& store() {
    static Store values;
    return values;
}

Held& held() {
    static Held streams;
    return streams;
}

void longest_first(std::vector<std::string>& list) {
    std::ranges::stable_sort(list, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void wipe_all(std::vector<std::string>& list) {
    for (auto& value : list) wipe(value);
    list.clear();
}

void add(std::string_view sid, std::string_view value) {
    std::string candidates[] = {json_form(value), std::string{value}};
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        auto& list = values.by_session[std::string{sid}];
        for (auto& candidate : candidates)
            if (!candidate.empty() && std::ranges::find(list, candidate) == list.end()) list.push_back(candidate);
        longest_first(list);
    }
    for (auto& candidate : candidates) wipe(candidate);
}

void end(std::string_view sid) {
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        if (const auto found = values.by_session.find(sid); found != values.by_session.end()) {
            wipe_all(found->second);
            values.by_session.erase(found);
        }
    }
    auto& streams = held();
    std::lock_guard lock{streams.mutex};
    for (auto it = streams.streams.begin(); it != streams.streams.end();) {
        if (it->first.first != sid) {
            ++it;
            continue;
        }
        wipe(it->second.held);
        it = streams.streams.erase(it);
    }
}

void end_all() {
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        for (auto& [sid, list] : values.by_session) wipe_all(list);
        values.by_session.clear();
    }
    auto& streams = held();
    std::lock_guard lock{streams.mutex};
    for (auto& [key, stream] : streams.streams) wipe(stream.held);
    streams.streams.clear();
}

}  // namespace corvane::agents::local_secrets::released
