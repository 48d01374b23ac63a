// One browser tool call: the gate every tool passes, the status tool and the
// dispatch to the tools.
#include <fmt/format.h>

#include "agents/browser_tools/state.h"
#include "agents/browser_tools/words.h"
#include "rt/clock.h"
#include "web/uri.h"

namespace corvane::agents::browser_tools {

namespace {

// In seconds: a status call that asks for 120 waits at most 50.
constexpr std::uint64_t status_wait_most = 50;

// Copied out of the session's record in one step, so the consent, pause, ask and step count of a
// reply describe the same moment.
struct Snapshot {
    Consent::State consent;
    bool paused;
    std::optional<std::string> view_label;
    nlohmann::ordered_json ask;
    std::uint64_t steps;
};

// Consent outranks everything else, and a take-over outranks an open question: an agent whose
// browser was taken over isn't told to wait for an answer.
std::string_view status_text(const Snapshot& seen, bool ask_open) {
    switch (seen.consent) {
        case Consent::State::none:
        case Consent::State::asked: return not_answered;
        case Consent::State::granted:
            if (seen.paused) return taken_over;
            if (ask_open) return "The person has a question open about a site you asked for. Wait, then call status.";
            return "You may use the browser.";
        case Consent::State::refused: return consent_refused;
        case Consent::State::stopped: return consent_stopped;
    }
    return not_answered;
}

}  // namespace

// Runs ahead of the consent gate in call_within, so it reports a missing or refused consent in its
// reply where the other tools refuse.
boost::asio::awaitable<Reply> BrowserToolsState::status_tool(Call& call) {
    raise_consent(call.sid);
    std::uint64_t seconds = 0;
    if (call.args.is_object()) {
        const auto wait = call.args.find("wait_seconds");
        // The sign is tested before the unsigned read, so -3 can't turn into a huge wait. 10 waits
        // up to ten seconds; 0, -3, 2.5 and a string answer at once.
        if (wait != call.args.end() && wait->is_number_integer() &&
            (wait->is_number_unsigned() || wait->get<std::int64_t>() > 0))
            seconds = std::min(wait->get<std::uint64_t>(), status_wait_most);
    }
    if (seconds > 0) {
        // Read before the wait begins, so a change that lands between this read and the wait still
        // differs from `before` and ends the wait at once.
        auto seen = with(call.sid, [](Driving& record) { return record.changes->current(); });
        const std::uint64_t before = seen ? *seen : 0;
        const auto limit = inner_->clock.monotonic_now() + std::chrono::seconds{seconds};
        std::function<bool(const Driving&)> moved = [before](const Driving& record) {
            return record.changes->current() != before;
        };
        co_await wait_for(call.sid, limit, std::move(moved));
    }
    // New asks are appended, so the front one is the oldest. next_step is the number the next step
    // will get: 4 means 3 steps so far.
    auto snapshot = with(call.sid, [](Driving& record) {
        return Snapshot{.consent = record.consent.state,
                        .paused = record.paused,
                        .view_label = record.view_label,
                        .ask = record.asks.empty() ? nlohmann::ordered_json(nullptr)
                                                   : record.ask_json(record.asks.front()),
                        .steps = record.next_step - 1};
    });
    if (!snapshot) co_return std::move(snapshot.error());
    nlohmann::ordered_json view = nullptr;
    // While the person has the browser, the page they are on stays out of the reply.
    if (snapshot->consent == Consent::State::granted && !snapshot->paused && snapshot->view_label) {
        if (auto status = call.views.status(*snapshot->view_label)) {
            if (!status->url) {
                view = {{"url", nullptr}, {"title", status->title ? nlohmann::ordered_json(*status->title) : nullptr}};
            } else {
                auto parsed = web::parse_uri(*status->url);
                bool shown = !parsed;
                if (parsed) {
                    // A parsed address is reported only on a plain yes. On a site that is denied
                    // or still in question, `view` stays null.
                    auto decided = allow(call.sid, *parsed);
                    shown = decided && std::holds_alternative<Allow::Yes>(decided->outcome);
                }
                if (shown)
                    view = {{"url", *status->url},
                            {"title", status->title ? nlohmann::ordered_json(*status->title) : nullptr}};
            }
        }
    }
    nlohmann::ordered_json ask = nullptr;
    if (!snapshot->paused && !snapshot->ask.is_null()) {
        ask = std::move(snapshot->ask);
        ask.erase("url");
    }
    nlohmann::ordered_json fields;
    fields["consent"] = Consent{.state = snapshot->consent}.wire();
    fields["paused"] = snapshot->paused;
    fields["view"] = std::move(view);
    // Copied, not moved, because the status text below still tests whether `ask` is null.
    fields["ask"] = ask;
    fields["steps"] = snapshot->steps;
    co_return Reply::ok(std::string{status_text(*snapshot, !ask.is_null())}, std::move(fields));
}

// The order is the gate: a known tool, a session record, then consent, then no take-over, and only
// then the tool itself. Status leaves after the second check.
boost::asio::awaitable<Reply> BrowserToolsState::call_within(ViewHost& views, std::string sid, std::string name,
                                                             nlohmann::ordered_json args) {
    const auto tool = parse_tool(name);
    if (!tool) co_return Reply::refuse(fmt::format("There is no browser tool named {}.", name));
    // One deadline covers the whole call. The consent wait here and a later site question in
    // ask_site both draw on it, so two slow answers don't add up to two full waits.
    Call call{.inner = inner_,
              .views = views,
              .sid = std::move(sid),
              .args = std::move(args),
              .tool = *tool,
              .deadline = deadline_after(inner_->clock.monotonic_now(), ask_wait())};
    if (auto known = ensure(call.sid); !known) co_return std::move(known.error());
    if (*tool == Tool::status) co_return co_await status_tool(call);
    raise_consent(call.sid);
    // Any answer ends the wait, a refusal or stop included. Whether it ended by answer or by
    // deadline doesn't matter here, since consent_now looks at the state afresh.
    std::function<bool(const Driving&)> decided = [](const Driving& record) {
        return record.consent.state != Consent::State::none && record.consent.state != Consent::State::asked;
    };
    co_await wait_for(call.sid, call.deadline, std::move(decided));
    if (auto consent = consent_now(call.sid); !consent) co_return std::move(consent.error());
    // The pause test and the start of the watch share one visit to the record. A take-over is
    // therefore either seen here as `paused` or moves the counter being watched.
    auto watcher = with(call.sid, [](Driving& record) -> std::optional<Watcher> {
        if (record.paused) return std::nullopt;
        return record.watch(*record.interrupts);
    });
    // Two layers: the outer error means the record couldn't be reached, the empty inner value
    // means the person has taken over.
    if (!watcher) co_return std::move(watcher.error());
    if (!*watcher) co_return Reply::refuse(std::string{taken_over});
    call.interrupts = std::move(*watcher);
    // Gives a pointer into call.args, so it holds only while the arguments stay unchanged; null
    // when the key is absent or the arguments are no object.
    const auto arg = [&call](std::string_view key) -> const nlohmann::ordered_json* {
        if (!call.args.is_object()) return nullptr;
        auto found = call.args.find(key);
        return found == call.args.end() ? nullptr : &*found;
    };
    if (const auto* why = arg("why"); why != nullptr && why->is_string()) call.quote = quote(why->get<std::string>());
    const auto* url = arg("url");
    switch (*tool) {
        case Tool::open:
            if (url == nullptr || !url->is_string()) co_return Reply::refuse("open needs a url.");
            co_return co_await go(call, url->get<std::string>());
        case Tool::navigate: {
            // A string url wins when both url and to are given.
            if (url != nullptr && url->is_string()) co_return co_await go(call, url->get<std::string>());
            const auto* to = arg("to");
            if (to != nullptr && to->is_string()) co_return co_await navigate_to(call, to->get<std::string>());
            co_return Reply::refuse("navigate needs a url, or to: back, forward or reload.");
        }
        case Tool::click: co_return co_await click(call);
        case Tool::type: co_return co_await type(call);
        case Tool::read_page: co_return co_await read_page(call);
        case Tool::screenshot: co_return co_await screenshot(call);
        case Tool::console_errors: co_return co_await console_errors(call);
        case Tool::status: break;
    }
    co_return co_await status_tool(call);
}

}  // namespace corvane::agents::browser_tools
