#include "agents/signin/local_secrets/released/released.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/signin/local_secrets/released/stores.h"
#include "agents/signin/local_secrets/secret_text.h"
#include "text/escape.h"

namespace corvane::agents::local_secrets::released {

namespace {

// Values are kept in blocks wiped when freed: a list that grows leaves no
// copy in the storage it outgrew.
using Values = std::vector<WipedString, WipingAllocator<WipedString>>;

struct Session {
    Values live;   // the current grant's values
    Values ended;  // values of grants that ended while the output was held
    std::size_t holds = 0;
};

struct Store {
    std::mutex mutex;
    std::map<std::string, Session, std::less<>> sessions;  // guarded by mutex
    Values hidden;                                          // guarded by mutex; in arrival order
    std::uint64_t generation = 0;                           // guarded by mutex
};

struct Published {
    std::mutex mutex;
    std::shared_ptr<const Snapshot> current = std::make_shared<const Snapshot>();  // guarded by mutex
};

// Process-wide by design: the token store, the adapters' error tails and
// the sessions all scrub with the same values, and some of them have no
// application at hand.
Store& store() {
    static Store values;
    return values;
}
Published& published() {
    static Published snapshot;
    return snapshot;
}

// The form a value takes inside JSON text: what a writer puts between a
// string's quotes, the quote, the backslash and the control bytes escaped.
// Every other byte stays as it is, also one that is no part of a whole
// character: a form that replaced it with U+FFFD would hide that character
// wherever the session's text holds it.
WipedString json_form(std::string_view value) {
    WipedString form;
    form.reserve(value.size() + 8);
    text::append_escaped(form, value);
    return form;
}

void wipe_all(Values& list) {
    for (auto& value : list) wipe(value);
    list.clear();
}

// Call under the store's lock: the next snapshot, made from the store.
void publish(Store& values) {
    auto next = std::make_shared<Snapshot>();
    next->generation = ++values.generation;
    std::vector<std::string_view> every{values.hidden.begin(), values.hidden.end()};
    bool short_ones = false;
    for (const auto& [sid, session] : values.sessions)
        for (const auto* list : {&session.live, &session.ended})
            for (const auto& value : *list) {
                if (value.size() >= short_value_bytes)
                    every.emplace_back(value);
                else
                    short_ones = true;
            }
    if (short_ones) {
        for (const auto& [sid, session] : values.sessions) {
            std::vector<std::string_view> own = every;
            const auto before = own.size();
            for (const auto* list : {&session.live, &session.ended})
                for (const auto& value : *list)
                    if (value.size() < short_value_bytes) own.emplace_back(value);
            if (own.size() > before) next->own.emplace(sid, Matcher{own});
        }
    }
    next->every = Matcher{every};
    auto& snapshot = published();
    std::shared_ptr<const Snapshot> old;
    {
        std::lock_guard lock{snapshot.mutex};
        old = std::exchange(snapshot.current, std::move(next));
    }
}

// Call under the store's lock; answers whether values went.
bool forget_ended(Session& session) {
    const bool any = !session.ended.empty();
    wipe_all(session.ended);
    return any;
}

// Call under the store's lock; answers whether values went.
bool end_grant(Session& session) {
    if (session.live.empty()) return false;
    if (session.holds > 0) {
        for (auto& value : session.live) {
            session.ended.push_back(value);
            wipe(value);
        }
        session.live.clear();
        return false;
    }
    wipe_all(session.live);
    return true;
}

void erase_if_idle(Store& values, std::map<std::string, Session, std::less<>>::iterator found) {
    if (found->second.holds == 0 && found->second.live.empty() && found->second.ended.empty())
        values.sessions.erase(found);
}

}  // namespace

std::shared_ptr<const Snapshot> snapshot() {
    auto& current = published();
    std::lock_guard lock{current.mutex};
    return current.current;
}

std::uint64_t generation() { return snapshot()->generation; }

void add(std::string_view sid, std::string_view value) {
    WipedString candidates[] = {json_form(value), WipedString{value}};
    // A short value is its session's alone, whatever the length of its
    // escaped form: one long enough to be hidden everywhere is left out.
    if (value.size() < short_value_bytes && candidates[0].size() >= short_value_bytes) wipe(candidates[0]);
    {
        auto& values = store();
        std::lock_guard lock{values.mutex};
        auto& list = values.sessions[std::string{sid}].live;
        bool added = false;
        for (auto& candidate : candidates)
            if (!candidate.empty() && std::ranges::find(list, candidate) == list.end()) {
                list.push_back(candidate);
                added = true;
            }
        if (added) publish(values);
    }
    for (auto& candidate : candidates) wipe(candidate);
}

void hide(std::string_view value) {
    if (value.empty()) return;
    auto& values = store();
    std::lock_guard lock{values.mutex};
    if (std::ranges::find(values.hidden, value) != values.hidden.end()) return;
    values.hidden.emplace_back(value);
    publish(values);
}

void hold(std::string_view sid) {
    auto& values = store();
    std::lock_guard lock{values.mutex};
    ++values.sessions[std::string{sid}].holds;
}

void release(std::string_view sid) {
    auto& values = store();
    std::lock_guard lock{values.mutex};
    const auto found = values.sessions.find(sid);
    if (found == values.sessions.end() || found->second.holds == 0) return;
    if (--found->second.holds > 0) return;
    const bool forgot = forget_ended(found->second);
    erase_if_idle(values, found);
    if (forgot) publish(values);
}

void end(std::string_view sid) {
    auto& values = store();
    std::lock_guard lock{values.mutex};
    const auto found = values.sessions.find(sid);
    if (found == values.sessions.end()) return;
    const bool forgot = end_grant(found->second);
    erase_if_idle(values, found);
    if (forgot) publish(values);
}

void end_all() {
    auto& values = store();
    std::lock_guard lock{values.mutex};
    bool forgot = false;
    for (auto it = values.sessions.begin(); it != values.sessions.end();) {
        forgot = end_grant(it->second) || forgot;
        const auto at = it++;
        erase_if_idle(values, at);
    }
    if (forgot) publish(values);
}

}  // namespace corvane::agents::local_secrets::released
