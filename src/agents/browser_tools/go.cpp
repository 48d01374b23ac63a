// Opening an address (open, and navigate with an address), the mockup pass,
// and the site question put to the person.
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agents/browser_tools/state.h"
#include "agents/browser_tools/words.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "text/utf8.h"
#include "web/uri.h"

namespace corvane::agents::browser_tools {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Bounds the pass request alone; it isn't taken from the call's own deadline.
constexpr std::chrono::seconds pass_limit{20};
constexpr std::size_t site_ask_url_chars = 2048;
constexpr std::string_view denied_path = "/__gate/denied";
constexpr std::string_view pass_failed = "Couldn't prepare the mockup site; try again.";

Reply not_allowed(std::string_view host) { return Reply::refuse(fmt::format("The person didn't allow {}.", host)); }

}  // namespace

// Succeeds only when `allow` says yes after the wait. A refusal, a stop, an ended session and a
// question still open each come back as the reply to give the agent.
boost::asio::awaitable<std::expected<void, Reply>> BrowserToolsState::ask_site(Call& call, std::string host_port,
                                                                               boost::urls::url url) {
    using Done = std::expected<void, Reply>;
    const std::string host = host_words(url);
    std::string id;
    nlohmann::ordered_json event;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(call.sid);
        if (found == inner_->sessions.end()) co_return Done{std::unexpect, Reply::refuse(std::string{ended})};
        auto& record = found->second;
        // Calls for a place already in question join the open ask. They wait on its id, and only
        // the call that created it writes the journal entry and the step.
        auto open = std::find_if(record.asks.begin(), record.asks.end(),
                                 [&](const Ask& ask) { return ask.site && ask.site->host_port == host_port; });
        if (open != record.asks.end()) {
            id = open->id;
        } else {
            Ask ask{.id = new_id(),
                    .site = SiteAsk{.host_port = host_port,
                                    .host = host,
                                    .url = text::first_chars(url.buffer(), site_ask_url_chars)},
                    .at = now_secs(inner_->clock.wall_now())};
            id = ask.id;
            event["event"] = "ask";
            event["ask"] = record.ask_json(ask);
            record.asks.push_back(std::move(ask));
            Driving::wake(*record.changes);
        }
    }
    // Still null when an open ask was joined.
    if (!event.is_null()) {
        inner_->env->journal(call.sid, std::move(event));
        auto step = commit_step(call.sid, call.tool, fmt::format("Asked to open {}", host), std::nullopt,
                                std::string{url.buffer()}, nullptr);
        if (!step) co_return Done{std::unexpect, std::move(step.error())};
    }
    // Uses what is left of the call's deadline: if consent took 30 seconds, the question gets that
    // much less.
    const auto limit = deadline_after(inner_->clock.monotonic_now(), wait_left(call.deadline));
    // An ask vanishes when it is answered or when a stop or refusal clears the list, so its
    // absence alone doesn't say yes. The id is captured by value because the predicate is handed
    // on to the wait.
    std::function<bool(const Driving&)> settled = [id](const Driving& record) {
        const bool asked =
            std::any_of(record.asks.begin(), record.asks.end(), [&](const Ask& ask) { return ask.id == id; });
        return !asked || record.consent.state == Consent::State::refused ||
               record.consent.state == Consent::State::stopped;
    };
    co_await wait_for(call.sid, limit, std::move(settled));
    if (auto consent = consent_now(call.sid); !consent) co_return Done{std::unexpect, std::move(consent.error())};
    // Decides from the record rather than from the option chosen, so "once" and "always" need no
    // separate handling, and a timeout shows up as a question that is still open.
    auto decided = allow(call.sid, url);
    if (!decided) co_return Done{std::unexpect, std::move(decided.error())};
    if (std::holds_alternative<Allow::Yes>(decided->outcome)) co_return Done{};
    if (std::holds_alternative<Allow::No>(decided->outcome)) co_return Done{std::unexpect, not_allowed(host)};
    // Neither yes nor no: time ran out. The ask stays in the record, so the person can still
    // answer it and a later call for the same place joins it.
    nlohmann::ordered_json fields;
    fields["asked"] = true;
    fields["answered"] = false;
    fields["host"] = host;
    co_return Done{std::unexpect, Reply::refuse_with(std::string{not_answered}, std::move(fields))};
}

// Trades the wanted address for a pass address that is loaded in its place. An interrupt, a
// timeout and a failed request all leave `entry` empty and meet in one branch below.
boost::asio::awaitable<std::expected<boost::urls::url, Reply>> BrowserToolsState::mockup_pass(Call& call,
                                                                                               std::uint64_t site,
                                                                                               boost::urls::url url) {
    using Entry = std::expected<boost::urls::url, Reply>;
    const std::string host = host_words(url);
    // Path and query only: path "/a" with query "b=1" gives "/a?b=1", and a fragment isn't carried
    // along.
    std::string next{url.encoded_path()};
    if (url.has_query()) next += "?" + std::string{url.encoded_query()};
    std::optional<std::string> entry;
    if (!call.interrupts->moved()) {
        std::string pass_host = host;
        auto pass = inner_->env->gate_pass(site, std::move(pass_host), std::move(next));
        // Whichever finishes first cancels the other. Index 0 is the interrupt and index 1 the
        // pass, whose value has two layers: the timeout outside, the request's own result inside.
        auto raced = co_await (call.interrupts->wait() || rt::timeout(inner_->clock, pass_limit, std::move(pass)));
        // A stop that came with the pass's answer wins.
        if (!call.interrupts->moved() && raced.index() == 1) {
            auto& timed = std::get<1>(raced);
            if (timed && *timed) entry = std::move(**timed);
        }
    }
    if (!entry) {
        // Asked first, so that a stop or take-over is reported in its own words and not as a
        // failed pass.
        if (auto driving = still_driving(call.sid); !driving) co_return Entry{std::unexpect, std::move(driving.error())};
        // The outcome of this commit is dropped because the call ends in a refusal either way.
        static_cast<void>(commit_step(call.sid, call.tool, fmt::format("Couldn't prepare the mockup site {}", host),
                                      std::nullopt, std::string{url.buffer()}, nullptr));
        co_return Entry{std::unexpect, Reply::refuse(std::string{pass_failed})};
    }
    auto parsed = web::parse_uri(*entry);
    if (!parsed) co_return Entry{std::unexpect, Reply::refuse(std::string{pass_failed})};
    // Comes before the host comparison, so a denial gets its own wording even if its address is on
    // another host.
    if (parsed->encoded_path().starts_with(denied_path))
        co_return Entry{std::unexpect,
                        Reply::refuse("You can't open this mockup: the workspace's mockup site refused the person's "
                                      "own access.")};
    // The person's permission was for this host and port, so a pass address that leads elsewhere
    // isn't loaded.
    if (host_port(*parsed) != host_port(url)) co_return Entry{std::unexpect, Reply::refuse(std::string{pass_failed})};
    co_return boost::urls::url{*parsed};
}

// Everything that can refuse comes before the page load: the address, the view, the site decision,
// then the mockup pass. Each wait is followed by a fresh check, since the person may take over or
// stop at any of them.
boost::asio::awaitable<Reply> BrowserToolsState::go(Call& call, std::string address) {
    auto typed = call.views.typed(address);
    if (!typed) co_return Reply::refuse(std::move(typed.error()));
    const boost::urls::url url = std::move(*typed);
    // Checked before view_for, so an address without a host doesn't create a view.
    const auto place = host_port(url);
    if (!place) co_return Reply::refuse("That address has no host.");
    auto label = co_await view_for(call.views, call.sid, Create::yes);
    if (!label) co_return std::move(label.error());
    // Both `allow` and the mockup lookup further down come after this refresh.
    co_await refresh_mockups(call.sid);
    auto decided = allow(call.sid, url);
    if (!decided) co_return std::move(decided.error());
    if (std::holds_alternative<Allow::No>(decided->outcome)) co_return not_allowed(host_words(url));
    if (const auto* ask = decided->ask()) {
        auto answered = co_await ask_site(call, ask->place, url);
        if (!answered) co_return std::move(answered.error());
    }
    if (auto driving = still_driving(call.sid); !driving) co_return std::move(driving.error());
    // The view may have been closed while the person was thinking about the question; it is then
    // created again.
    if (!call.views.exists(*label)) {
        label = co_await view_for(call.views, call.sid, Create::yes);
        if (!label) co_return std::move(label.error());
    }
    // Again two layers: an outer error means the record couldn't be reached, an empty value means
    // an ordinary site that needs no pass.
    auto site = with(call.sid, [&](Driving& record) -> std::optional<std::uint64_t> {
        for (const auto& mockup : record.mockups)
            if (mockup.host_port == *place) return mockup.id;
        return std::nullopt;
    });
    if (!site) co_return std::move(site.error());
    boost::urls::url load = url;
    if (*site) {
        auto entry = co_await mockup_pass(call, **site, url);
        if (!entry) co_return std::move(entry.error());
        load = std::move(*entry);
    }
    // Taken right before the load, as the state that the settled page is compared with.
    auto before = call.views.status(*label);
    if (auto loaded = call.views.navigate(*label, load); !loaded) co_return Reply::refuse(std::move(loaded.error()));
    auto settled = co_await guarded_settle(call, *label, before);
    if (!settled) co_return std::move(settled.error());
    // Starts as the address asked for, not the pass address. Where the page ended up replaces it
    // only if allowed_place gives it back; otherwise the title stays null too.
    auto final_url = url;
    nlohmann::ordered_json title = nullptr;
    if (auto shown = allowed_place(call.sid, *settled)) {
        final_url = std::move(shown->first);
        if (shown->second) title = *shown->second;
    }
    // For a mockup these differ, the second being the pass address; both are this call's own
    // doing.
    const std::vector<std::string> own{std::string{url.buffer()}, std::string{load.buffer()}};
    auto blocked = blocked_of(before, *settled, own);
    // The words name the address asked for, while the recorded url is the final one. If the step
    // can't be committed, that error is the reply, although the page has already loaded.
    auto step = commit_step(call.sid, call.tool, fmt::format("Opened {}", place_words(url)), call.quote,
                            std::string{final_url.buffer()}, call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    nlohmann::ordered_json fields;
    fields["ok"] = true;
    fields["url"] = final_url.buffer();
    fields["title"] = std::move(title);
    fields["step"] = *step;
    if (!blocked.is_null()) fields["blocked"] = std::move(blocked);
    co_return Reply::ok(fmt::format("Opened {}.", place_words(final_url)), std::move(fields));
}

}  // namespace corvane::agents::browser_tools
