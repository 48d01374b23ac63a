#include "agents/signin/local_secrets/released/released.h"

#include <algorithm>
#include <set>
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

// Call under the store's lock.
void forget_values(Store& values, std::string_view sid) {
    if (const auto found = values.by_session.find(sid); found != values.by_session.end()) {
        wipe_all(found->second);
        values.by_session.erase(found);
        ++values.generation;
    }
}

// Takes the streams' lock; never call it under the store's.
template <typename Of>
void forget_streams(Of&& of) {
    auto& streams = held();
    std::lock_guard lock{streams.mutex};
    for (auto it = streams.streams.begin(); it != streams.streams.end();) {
        if (!of(it->first.first)) {
            ++it;
            continue;
        }
        wipe(it->second.held);
        it = streams.streams.erase(it);
    }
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
        ++values.generation;
    }
    for (auto& candidate : candidates) wipe(candidate);
}

void hold(std::string_view sid) {
    auto& values = store();
    std::lock_guard lock{values.mutex};
    const auto found = values.holds.find(sid);
    if (found == values.holds.end())
        values.holds.emplace(std::string{sid}, 1);
    else
        ++found->second;
}

void release(std::string_view sid) {
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        const auto found = values.holds.find(sid);
        if (found == values.holds.end() || --found->second > 0) return;
        values.holds.erase(found);
        const auto ended = values.ended.find(sid);
        if (ended == values.ended.end()) return;
        values.ended.erase(ended);
        forget_values(values, sid);
    }
    forget_streams([sid](std::string_view of) { return of == sid; });
}

void end(std::string_view sid) {
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        if (values.holds.contains(sid)) {
            values.ended.emplace(sid);
            return;
        }
        forget_values(values, sid);
    }
    forget_streams([sid](std::string_view of) { return of == sid; });
}

void end_all() {
    std::set<std::string, std::less<>> kept;
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        for (auto it = values.by_session.begin(); it != values.by_session.end();) {
            if (values.holds.contains(it->first)) {
                ++it;
                continue;
            }
            wipe_all(it->second);
            it = values.by_session.erase(it);
            ++values.generation;
        }
        for (const auto& [sid, count] : values.holds) values.ended.insert(sid);
        kept = values.ended;
    }
    forget_streams([&kept](std::string_view of) { return !kept.contains(of); });
}

}  // namespace corvane::agents::local_secrets::released
