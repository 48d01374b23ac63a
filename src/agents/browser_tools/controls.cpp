// The person's controls over an agent's browser use: answers, take-over and
// hand-back, the person's own navigation, stop, and the end of a session's
// browser use.
#include <algorithm>

#include "agents/browser_tools/state.h"
#include "agents/browser_tools/words.h"
#include "rt/clock.h"
#include "text/utf8.h"

namespace corvane::agents::browser_tools {

namespace {

constexpr std::size_t ask_url_chars = 2048;

// The caller must hold sessions_mutex, and must already have cleared or removed its own session
// for the result to mean "others".
bool any_view(const std::unordered_map<std::string, Driving>& sessions) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const auto& entry) { return entry.second.view_label.has_value(); });
}

}  // namespace

// Works in three stages: the record changes under its lock, an "always" answer is then saved, and
// the journal entry comes last. Waiting tools are woken in the first stage, so they don't wait for
// the save.
boost::asio::awaitable<std::expected<void, std::string>> BrowserToolsState::answer(std::string sid, std::string ask,
                                                                                    std::string option) {
    using Done = std::expected<void, std::string>;
    nlohmann::ordered_json event;
    // Filled under the lock because the record and the ask can't be touched once it is released.
    std::optional<std::pair<std::uint64_t, std::string>> always_place;
    {
        // The block ends before the co_await below: a std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another.
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(sid);
        if (found == inner_->sessions.end()) co_return Done{std::unexpect, "unknown ask"};
        auto& record = found->second;
        // An answered ask is erased, so a second answer to the same id ends here as unknown.
        auto asked = std::find_if(record.asks.begin(), record.asks.end(), [&](const Ask& a) { return a.id == ask; });
        if (asked == record.asks.end()) co_return Done{std::unexpect, "unknown ask"};
        bool refused = false;
        // An ask without a site is the consent question itself; one with a site is about that
        // place alone.
        if (!asked->site) {
            if (option == "allow") {
                record.consent = Consent{.state = Consent::State::granted};
            } else if (option == "deny") {
                record.consent = Consent{.state = Consent::State::refused};
                refused = true;
            } else {
                // Returns before the erase, so the question stays open and can still get a valid
                // answer.
                co_return Done{std::unexpect, "unknown option"};
            }
            event["event"] = "consent";
            event["state"] = record.consent.wire();
        } else {
            // A reference into the ask, valid only until the erase below; what is needed later is
            // copied.
            const auto& place = asked->site->host_port;
            if (option == "allow_once") {
                record.allowed_once.insert(place);
            } else if (option == "allow_always") {
                // Also allowed for this session directly, so the waiting tool can go on before the
                // list is saved, and even if saving fails.
                record.allowed_once.insert(place);
                always_place.emplace(record.gid, place);
            } else if (option == "deny") {
                record.denied.insert(place);
            } else {
                co_return Done{std::unexpect, "unknown option"};
            }
            event["event"] = "answered";
            event["id"] = asked->id;
            event["option"] = option;
        }
        record.asks.erase(asked);
        // With consent refused, site questions still open have no purpose. Clearing them also ends
        // the waits in ask_site that look for their ids.
        if (refused) record.asks.clear();
        Driving::wake(*record.changes);
    }
    if (always_place) {
        std::string bytes;
        std::uint64_t seq = 0;
        const auto key = sites_key(inner_->env->origin(), always_place->first);
        {
            std::lock_guard lock{inner_->sites_mutex};
            auto& list = inner_->sites.sites[key];
            // A place already in the list isn't added twice, and sorting keeps the saved order
            // independent of the order of answers.
            if (std::find(list.begin(), list.end(), always_place->second) == list.end()) {
                list.push_back(always_place->second);
                std::sort(list.begin(), list.end());
            }
            // The bytes and their number are taken under one lock, so of two answers at the same
            // time the higher number goes with the list that holds both places.
            bytes = inner_->sites.bytes();
            seq = ++inner_->sites_seq;
        }
        // A failed save returns its error and skips the journal entry, but the ask is already gone
        // and the place stays allowed for this session.
        if (auto kept = co_await persist(std::move(bytes), seq); !kept) co_return Done{std::unexpect, kept.error()};
    }
    inner_->env->journal(sid, std::move(event));
    co_return Done{};
}

// Needs granted consent and an open view. A repeated take-over succeeds again and is journaled
// again.
std::expected<void, std::string> BrowserToolsState::take_over(std::string_view sid) {
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end() || found->second.consent.state != Consent::State::granted ||
            !found->second.view_label)
            return std::unexpected(std::string{no_agent});
        auto& record = found->second;
        record.paused = true;
        // The two counters serve different waiters: `interrupts` is what a running tool watches
        // from call_within on, `changes` wakes waits on the record's state, such as a status
        // call's.
        Driving::wake(*record.interrupts);
        Driving::wake(*record.changes);
    }
    nlohmann::ordered_json event;
    event["event"] = "control";
    event["paused"] = true;
    inner_->env->journal(sid, std::move(event));
    return {};
}

// The hand-back itself is done once `paused` is cleared. The rest looks at the page the person
// left open and, if its site is undecided, raises the question before the agent asks for it;
// finding nothing to ask still counts as success.
boost::asio::awaitable<std::expected<void, std::string>> BrowserToolsState::hand_back(ViewHost& views,
                                                                                       std::string sid) {
    using Done = std::expected<void, std::string>;
    std::optional<std::string> label;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(sid);
        if (found == inner_->sessions.end()) co_return Done{std::unexpect, std::string{no_agent}};
        auto& record = found->second;
        if (!record.paused) co_return Done{std::unexpect, "the browser is not taken over"};
        record.paused = false;
        Driving::wake(*record.changes);
        label = record.view_label;
    }
    nlohmann::ordered_json control;
    control["event"] = "control";
    control["paused"] = false;
    inner_->env->journal(sid, std::move(control));
    // Done before allow, in the same order as in go, so the decision is made after the mockup list
    // was refreshed.
    co_await refresh_mockups(sid);
    if (!label) co_return Done{};
    const auto shown = views.current_url(*label);
    if (!shown) co_return Done{};
    auto decided = allow(sid, *shown);
    if (!decided) co_return Done{};
    // Null for a plain yes or no, which leaves nothing to put to the person.
    const auto* ask_about = decided->ask();
    if (ask_about == nullptr) co_return Done{};
    nlohmann::ordered_json event;
    {
        // The lock was released across the co_await, so the session may have ended meanwhile and
        // has to be found again.
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(sid);
        if (found == inner_->sessions.end()) co_return Done{};
        auto& record = found->second;
        // One open question per place, matched the same way as in ask_site, so whichever comes
        // first is shared.
        const bool open = std::any_of(record.asks.begin(), record.asks.end(), [&](const Ask& a) {
            return a.site && a.site->host_port == ask_about->place;
        });
        if (open) co_return Done{};
        Ask ask{.id = new_id(),
                .site = SiteAsk{.host_port = ask_about->place,
                                .host = host_words(*shown),
                                .url = text::first_chars(shown->buffer(), ask_url_chars)},
                .at = now_secs(inner_->clock.wall_now())};
        // The event is built before the ask is moved into the record, and journaled after the lock
        // is released.
        event["event"] = "ask";
        event["ask"] = record.ask_json(ask);
        record.asks.push_back(std::move(ask));
        Driving::wake(*record.changes);
    }
    inner_->env->journal(sid, std::move(event));
    co_return Done{};
}

// The person's navigation goes through only during a take-over, so it can't cross a tool that is
// driving the same view. The label is copied under the lock and the view is called without it.
std::expected<void, std::string> BrowserToolsState::person_drives(ViewHost& views, std::string_view sid,
                                                                  std::string_view action,
                                                                  std::optional<std::string> address) {
    std::string label;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end()) return std::unexpected(std::string{no_agent});
        if (!found->second.paused) return std::unexpected(std::string{"take over first"});
        if (!found->second.view_label) return std::unexpected(std::string{"the browser is closed"});
        label = *found->second.view_label;
    }
    if (action == "back") {
        views.back(label);
    } else if (action == "forward") {
        views.forward(label);
    } else if (action == "reload") {
        views.reload(label);
    } else if (action == "navigate") {
        // A missing address is passed on as empty text, and `typed` decides what comes of it.
        auto url = views.typed(address.value_or(std::string{}));
        if (!url) return std::unexpected(std::move(url.error()));
        return views.navigate(label, *url);
    } else {
        return std::unexpected(std::string{"unknown browser action"});
    }
    return {};
}

// Keeps the record, now marked stopped, where `end` takes it out. Stopping twice is harmless to
// the view: the second call finds no label and closes nothing.
std::expected<void, std::string> BrowserToolsState::stop(ViewHost& views, std::string_view sid) {
    std::optional<std::string> label;
    bool others = false;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end()) return std::unexpected(std::string{no_agent});
        auto& record = found->second;
        record.consent = Consent{.state = Consent::State::stopped};
        record.paused = false;
        record.asks.clear();
        // Taking the label out and clearing it in one go leaves this session out of the any_view
        // count below.
        label = std::exchange(record.view_label, std::nullopt);
        Driving::wake(*record.interrupts);
        Driving::wake(*record.changes);
        others = any_view(inner_->sessions);
    }
    nlohmann::ordered_json event;
    event["event"] = "consent";
    event["state"] = "stopped";
    event["words"] = "Stopped by you";
    inner_->env->journal(sid, std::move(event));
    if (label) {
        views.close(*label);
        views.present(browser_view::panel_label);
    }
    // The gate isn't tied to a label, so it is lifted only when no other session has a view left.
    if (!others) views.set_gate(std::nullopt);
    return {};
}

// Writes nothing to the journal, and an unknown session is passed over quietly.
void BrowserToolsState::end(ViewHost& views, std::string_view sid) {
    std::optional<Driving> removed;
    bool others = false;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end()) return;
        // The record is moved out so that it outlives the lock: its counters close when `removed`
        // goes at the end of the function, after the view is closed and with the mutex free.
        auto node = inner_->sessions.extract(found);
        removed.emplace(std::move(node.mapped()));
        others = any_view(inner_->sessions);
    }
    if (removed->view_label) {
        views.close(*removed->view_label);
        views.present(browser_view::panel_label);
    }
    if (!others) views.set_gate(std::nullopt);
    // Dropping the record closes its counters, which wakes every waiter.
}

// The ids are copied first because `end` locks the same mutex and removes entries from the map
// being walked.
void BrowserToolsState::end_all(ViewHost& views) {
    std::vector<std::string> sids;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        for (const auto& entry : inner_->sessions) sids.push_back(entry.first);
    }
    for (const auto& sid : sids) end(views, sid);
}

}  // namespace corvane::agents::browser_tools
