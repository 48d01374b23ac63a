// The acting view, the page guard and settling, and the page tools: what a
// tool call does once its gate has passed.

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "agents/browser_tools/driver.h"
#include "agents/browser_tools/state.h"
#include "agents/browser_tools/words.h"
#include "rt/clock.h"
#include "rt/timeout.h"

namespace corvane::agents::browser_tools {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using browser_view::Status;

// Bounds one guarded step, not the whole call: type runs two scripts and may wait up to 20 seconds
// for each. It is also what ends settle on a page that keeps loading.
constexpr std::chrono::seconds page_limit{20};
constexpr std::chrono::seconds snapshot_limit{10};
constexpr std::chrono::milliseconds settle_poll{100};
constexpr std::chrono::seconds settle_grace{3};
// click looks at the page once, this long after its script, instead of settling; what the page
// does later isn't in that reply.
constexpr std::chrono::milliseconds click_pause{400};
constexpr std::size_t type_limit = 10'000;
constexpr std::uint64_t default_max_chars = 20'000;

constexpr std::string_view not_open = "The browser isn't open. Call open with an address first.";
constexpr std::string_view view_taken = "Another agent is using the panel's browser. Try again when it is done.";
constexpr std::string_view too_late = "The page didn't answer in time.";
constexpr std::string_view no_element = "No element matches that target. Read the page's tree for a ref.";
constexpr std::string_view closed_while_settling = "the browser was closed";

Reply refusal(std::string_view text) { return Reply::refuse(std::string{text}); }

std::optional<std::string> url_text(const std::optional<boost::urls::url>& url) {
    if (!url) return std::nullopt;
    return std::string{url->buffer()};
}

// Points into `object`, so the result is good only while that value lives unchanged. A value that
// isn't an object gives null just like a missing key, which lets callers probe answers and
// arguments of unknown shape.
const Json* member_of(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
}

Json member_or_null(const Json& object, std::string_view key) {
    const Json* found = member_of(object, key);
    return found ? *found : Json(nullptr);
}

// Strict on type: 1, "true" and a missing key all count as false, so an answer must hold a real
// boolean to pass as found or typed.
bool is_true(const Json& object, std::string_view key) {
    const Json* found = member_of(object, key);
    return found && found->is_boolean() && found->get<bool>();
}

// Two absent notices match, and one absent never matches one present. That is how settle sees a
// notice appear while the address stays the same.
bool notices_match(const std::optional<browser_view::Notice>& a, const std::optional<browser_view::Notice>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && a->url == b->url && a->words == b->words;
}

// The title is not compared: a page that only renames itself has not moved.
bool same_page(const Status& a, const Status& b) { return a.url == b.url && notices_match(a.notice, b.notice); }

asio::awaitable<void> interrupted_wait(Watcher& watcher) { co_await watcher.wait(); }

// `work` under `limit`, raced against the call's interrupts watcher, which
// is looked at first: a take-over or stop wins over a page answer that
// comes at the same moment.
template <typename T>
asio::awaitable<std::expected<T, Reply>> guarded(Call& call, std::chrono::nanoseconds limit,
                                                 asio::awaitable<std::expected<T, std::string>> work) {
    using asio::experimental::awaitable_operators::operator||;
    BrowserToolsState state{call.inner};
    auto& clock = call.inner->clock;
    if (!call.interrupts) {
        // Two layers come back: an empty outer result means the limit ran out, an error in the
        // inner one is the work's own text. Both become refusals, so callers handle one error
        // type, and `**timed` is reached only with a value.
        auto timed = co_await rt::timeout(clock, limit, std::move(work));
        if (!timed) co_return std::unexpected(refusal(too_late));
        if (!*timed) co_return std::unexpected(Reply::refuse(std::move(timed->error())));
        co_return std::move(**timed);
    }
    auto raced = co_await (interrupted_wait(*call.interrupts) || rt::timeout(clock, limit, std::move(work)));
    // Index 0 means the watcher finished first. moved() covers the case where the work won but an
    // interrupt came with it; the answer is then dropped, though whatever the work did to the page
    // stays done.
    if (raced.index() == 0 || call.interrupts->moved()) co_return std::unexpected(state.interrupted(call.sid));
    auto& timed = std::get<1>(raced);
    if (!timed) co_return std::unexpected(refusal(too_late));
    if (!*timed) co_return std::unexpected(Reply::refuse(std::move(timed->error())));
    co_return std::move(**timed);
}

// Polls the view until the page has settled: loading seen and ended, a new
// address or notice, or the grace passed on an unchanged page. A page that
// never stops loading is ended by the guard's limit.
asio::awaitable<std::expected<std::optional<Status>, std::string>> settle(rt::Clock& clock, ViewHost& views,
                                                                          std::string label,
                                                                          std::optional<Status> before) {
    const auto start = clock.monotonic_now();
    bool loading_seen = false;
    while (true) {
        co_await clock.sleep(settle_poll);
        auto status = views.status(label);
        if (!status) co_return std::unexpected(std::string{closed_while_settling});
        if (status->loading) {
            loading_seen = true;
            continue;
        }
        // Without `before` there is nothing to compare, so the first poll that isn't loading
        // returns. On an unchanged page with polls exactly 100 ms apart, the one at 3000 ms still
        // goes on because of `<=`, and the one at 3100 ms returns.
        if (before && !loading_seen && same_page(*before, *status) && clock.monotonic_now() - start <= settle_grace)
            continue;
        co_return std::optional<Status>{std::move(status)};
    }
}

// Has the result shape guarded takes, so that a plain wait can be cut short by a take-over or
// stop; it yields no error of its own.
asio::awaitable<std::expected<std::monostate, std::string>> pause_for(rt::Clock& clock,
                                                                      std::chrono::nanoseconds length) {
    co_await clock.sleep(length);
    co_return std::monostate{};
}

// The tools' page scripts run through here, which gives them the limit and the race of guarded.
// Success only means that the script answered: callers still have to read `found`, `typed` or
// `secret` in the Json.
asio::awaitable<std::expected<Json, Reply>> run_script(Call& call, std::string label, std::string script,
                                                       bool driver) {
    co_return co_await guarded<Json>(call, page_limit, call.views.eval(std::move(label), std::move(script), driver));
}

std::string sensitive_field(const std::optional<boost::urls::url>& address) {
    return fmt::format(
        "That's a password, one-time-code or card field on {}: only the person types there (they can take over). On "
        "this computer's own local server it is allowed.",
        address ? host_words(*address) : std::string{"this page"});
}

// Counts code points, with the byte size as the bound because a string_view needn't end in a zero
// byte. The five bytes of "café" count as 4.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

}  // namespace

// Finds the session's view or makes one, and hands back its label. A view of its own that still
// exists is returned before `create` and `free` are looked at. Without one, Create::no refuses
// with not_open even if another session holds a view, and a new one is made only when no other
// session does. The lock covers just the looks at the session table, never a co_await, so what was
// seen must be checked again once the host has answered.
asio::awaitable<std::expected<std::string, Reply>> BrowserToolsState::view_for(ViewHost& views, std::string sid,
                                                                               Create create) {
    bool free = true;
    std::optional<std::string> own;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        const auto found = inner_->sessions.find(sid);
        if (found == inner_->sessions.end()) co_return std::unexpected(refusal(ended));
        for (const auto& [other, record] : inner_->sessions)
            if (other != sid && record.view_label) free = false;
        own = found->second.view_label;
    }
    if (own) {
        if (views.exists(*own)) co_return std::move(*own);
        // The label names a view that is gone. The lock was let go since it was read, so it is
        // cleared only if the record still holds that same label; one stored meanwhile stays.
        auto cleared = with(sid, [&](Driving& record) {
            if (record.view_label == own) record.view_label.reset();
        });
        if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    }
    if (create == Create::no) co_return std::unexpected(refusal(not_open));
    if (!free) co_return std::unexpected(refusal(view_taken));

    std::string script{browser_driver::console_capture()};
    auto made = co_await views.agent(sid, std::move(script));
    if (!made) co_return std::unexpected(Reply::refuse(std::move(made.error())));
    const std::string label = std::move(*made);

    // The host was asked without the lock: another session may have got a
    // view, or the person may have stopped, since the first look.
    bool stays = false;
    {
        // Check and store happen under one lock. If two sessions both found the view free and both
        // had the host make one, the first to get here stores its label; the second sees it,
        // leaves `stays` false and closes its own view.
        std::lock_guard lock{inner_->sessions_mutex};
        const auto found = inner_->sessions.find(sid);
        if (found != inner_->sessions.end() && found->second.consent.state == Consent::State::granted) {
            stays = true;
            for (const auto& [other, record] : inner_->sessions)
                if (other != sid && record.view_label) stays = false;
            if (stays) found->second.view_label = label;
        }
    }
    if (stays) {
        views.set_gate(gate_for(sid));
        views.present(label);
        inner_->env->journal(sid, Json{{"event", "view"}, {"label", label}});
        co_return label;
    }
    // No session record names this view, so it is closed here. still_driving is asked first, to
    // give the reason when the session may no longer drive; if it finds nothing wrong, the view
    // went to another session.
    views.close(label);
    if (auto driving = still_driving(sid); !driving) co_return std::unexpected(std::move(driving.error()));
    co_return std::unexpected(refusal(view_taken));
}

// The way in for the page tools here: it gives a label only once the session has a live view, the
// current site is allowed and the session still drives. It never makes a view, and a view with no
// current address skips the site check.
asio::awaitable<std::expected<std::string, Reply>> BrowserToolsState::acting_view(Call& call) {
    auto label = co_await view_for(call.views, call.sid, Create::no);
    if (!label) co_return label;
    // The page may have been reached while its site was allowed and been
    // forgotten or denied since.
    if (const auto address = call.views.current_url(*label)) {
        auto allowed = allow(call.sid, *address);
        if (!allowed) co_return std::unexpected(std::move(allowed.error()));
        if (const auto* ask = allowed->ask()) {
            auto asked = co_await ask_site(call, ask->place, *address);
            if (!asked) co_return std::unexpected(std::move(asked.error()));
        } else if (std::holds_alternative<Allow::No>(allowed->outcome)) {
            co_return std::unexpected(Reply::refuse(fmt::format(
                "The browser is on {}, which the person didn't allow. Open an allowed address.", host_words(*address))));
        }
    }
    // Comes last because ask_site may have kept the call waiting, and the session's right to drive
    // can be lost in that time.
    if (auto driving = still_driving(call.sid); !driving) co_return std::unexpected(std::move(driving.error()));
    co_return label;
}

asio::awaitable<std::expected<std::optional<Status>, Reply>> BrowserToolsState::guarded_settle(
    Call& call, std::string label, std::optional<Status> before) {
    co_return co_await guarded<std::optional<Status>>(
        call, page_limit, settle(inner_->clock, call.views, std::move(label), std::move(before)));
}

// Picks the verb and the ViewHost method from `to` first, so an unknown word is refused before a
// view is looked up. One path then does the move, the settling and the step for all three.
asio::awaitable<Reply> navigate_to(Call& call, std::string to) {
    using Move = void (ViewHost::*)(std::string_view);
    std::string_view verb;
    Move move = nullptr;
    if (to == "back") {
        verb = "Went back to";
        move = &ViewHost::back;
    } else if (to == "forward") {
        verb = "Went forward to";
        move = &ViewHost::forward;
    } else if (to == "reload") {
        verb = "Reloaded";
        move = &ViewHost::reload;
    } else {
        co_return refusal("navigate's to is back, forward or reload.");
    }
    BrowserToolsState state{call.inner};
    auto label = co_await state.acting_view(call);
    if (!label) co_return std::move(label.error());
    // Has to be taken ahead of the move: settle compares against it to notice a change, and a
    // status read afterwards could already show the new page.
    auto before = call.views.status(*label);
    (call.views.*move)(*label);
    auto settled = co_await state.guarded_settle(call, *label, before);
    if (!settled) co_return std::move(settled.error());
    // Without an allowed place the address stays out of both the reply and the step: `back` then
    // says "Went back to the page." and `url` is null.
    const auto place = state.allowed_place(call.sid, *settled);
    std::string words = place ? place_words(place->first) : std::string{};
    if (words.empty()) words = "the page";
    const Json blocked = blocked_of(before, *settled, {});
    auto url = place ? std::optional<std::string>{std::string{place->first.buffer()}} : std::nullopt;
    auto step = state.commit_step(call.sid, Tool::navigate, fmt::format("{} {}", verb, words), call.quote, url,
                                  call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    Json fields{{"ok", true}, {"url", url ? Json(*url) : Json(nullptr)}, {"step", *step}};
    if (!blocked.is_null()) fields["blocked"] = blocked;
    co_return Reply::ok(fmt::format("{} {}.", verb, words), std::move(fields));
}

asio::awaitable<Reply> click(Call& call) {
    auto target = target_of(call.args);
    if (!target) co_return std::move(target.error());
    BrowserToolsState state{call.inner};
    auto label = co_await state.acting_view(call);
    if (!label) co_return std::move(label.error());
    const auto before = call.views.status(*label);
    auto script = browser_driver::click(*target);
    auto result = co_await run_script(call, *label, std::move(script), true);
    if (!result) co_return std::move(result.error());
    if (!is_true(*result, "found")) co_return refusal(no_element);
    // Runs under guarded so that a take-over or stop during the pause ends the call before a step
    // is committed.
    auto paused = co_await guarded<std::monostate>(call, page_limit, pause_for(call.inner->clock, click_pause));
    if (!paused) co_return std::move(paused.error());
    const auto after = call.views.status(*label);
    const Json blocked = blocked_of(before, after, {});
    std::string words = "Clicked " + element_words(*result);
    // `words` goes into both the step and the reply, so the blocked host shows in each. With host
    // "example.org" it ends in "example.org isn't allowed"; a missing or non-text host reads "that
    // site".
    if (!blocked.is_null()) {
        const Json* host = member_of(blocked, "host");
        words += fmt::format(" \u2014 {} isn't allowed",
                             host && host->is_string() ? host->get<std::string>() : std::string{"that site"});
    }
    const auto place = state.allowed_place(call.sid, after);
    auto url = place ? std::optional<std::string>{std::string{place->first.buffer()}} : std::nullopt;
    auto step = state.commit_step(call.sid, Tool::click, words, call.quote, url,
                                  call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    // Title and url come from the allowed place alone, so both are null when there is none. The
    // element's members are null when the script left them out.
    Json fields{{"ok", true},
                {"url", url ? Json(*url) : Json(nullptr)},
                {"title", place && place->second ? Json(*place->second) : Json(nullptr)},
                {"step", *step},
                {"element", Json{{"ref", member_or_null(*result, "ref")},
                                 {"role", member_or_null(*result, "role")},
                                 {"label", member_or_null(*result, "label")}}}};
    if (blocked.is_null()) co_return Reply::ok(words + ".", std::move(fields));
    fields["blocked"] = blocked;
    co_return Reply::ok(words + ". The page tried to open a site that isn't allowed; ask through navigate.",
                        std::move(fields));
}

// The text is vetted before any view is touched, so a bad text never
// reaches a page, and it goes nowhere but the page: not into a step, a log
// or the journal.
asio::awaitable<Reply> type(Call& call) {
    const Json* given = member_of(call.args, "text");
    if (!given || !given->is_string()) co_return refusal("type needs text.");
    const std::string& text = given->get_ref<const std::string&>();
    const std::size_t count = characters(text);
    if (count > type_limit) co_return Reply::refuse(fmt::format("type takes at most {} characters.", type_limit));
    if (looks_like_live_secret(text))
        co_return refusal(
            "That text looks like a live key, a private key or a card number, so it can't be typed into a page. Ask "
            "the person to type it after they take over.");
    auto target = target_of(call.args);
    if (!target) co_return std::move(target.error());
    BrowserToolsState state{call.inner};
    auto label = co_await state.acting_view(call);
    if (!label) co_return std::move(label.error());
    // Two scripts run in turn. This one is built without the text, so a credential field can be
    // refused before the text is put into any script for the page.
    auto resolving = browser_driver::resolve(*target);
    auto resolved = co_await run_script(call, *label, std::move(resolving), true);
    if (!resolved) co_return std::move(resolved.error());
    if (!is_true(*resolved, "found")) co_return refusal(no_element);
    const auto address = call.views.current_url(*label);
    // An unknown address counts as not local, so credential fields are refused then too.
    const bool local = address && local_host(*address);
    if (!local && credential_field(*resolved)) co_return Reply::refuse(sensitive_field(address));
    const bool clear = is_true(call.args, "clear");
    const bool submit = is_true(call.args, "submit");
    auto typing = browser_driver::type_text(*target, text, clear, submit, local);
    auto outcome = co_await run_script(call, *label, std::move(typing), true);
    if (!outcome) co_return std::move(outcome.error());
    // The field may have changed between the two scripts, so the typing script gives an answer of
    // its own, and `secret` leads to the same refusal as the first look.
    if (is_true(*outcome, "secret")) co_return Reply::refuse(sensitive_field(address));
    if (!is_true(*outcome, "typed"))
        co_return Reply::refuse(fmt::format("{} isn't a field that takes text.", capital(element_words(*resolved))));
    std::string words = fmt::format("Typed {} character{} into {}", count_words(count), count == 1 ? "" : "s",
                                    element_words(*resolved));
    if (submit) words += " and submitted";
    // `address` dates from before the typing, so the step names the page that took the text even
    // if submitting moved on to another.
    auto step = state.commit_step(call.sid, Tool::type, words, call.quote, url_text(address),
                                  call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    co_return Reply::ok(words + ".", Json{{"ok", true}, {"step", *step}, {"characters", count}});
}

asio::awaitable<Reply> read_page(Call& call) {
    const Json* mode = member_of(call.args, "mode");
    const bool tree = mode && *mode == "tree";
    std::uint64_t max_chars = default_max_chars;
    if (const Json* given = member_of(call.args, "max_chars")) {
        // 500 is used as given, and so is 0, while -5, 2.5 or "500" leaves the default of 20,000.
        // The second branch takes non-negative numbers that the Json holds as signed integers.
        // Tree mode doesn't use the limit.
        if (given->is_number_unsigned())
            max_chars = given->get<std::uint64_t>();
        else if (given->is_number_integer() && given->get<std::int64_t>() >= 0)
            max_chars = static_cast<std::uint64_t>(given->get<std::int64_t>());
    }
    BrowserToolsState state{call.inner};
    auto label = co_await state.acting_view(call);
    if (!label) co_return std::move(label.error());
    // Named first: GCC 12 destroys a temporary argument of an awaited call twice.
    auto script = tree ? browser_driver::read_tree() : browser_driver::read_text(max_chars);
    auto result = co_await run_script(call, *label, std::move(script), true);
    if (!result) co_return std::move(result.error());
    // Taken from the script's answer instead of the view, so the address belongs to the same
    // reading as the text or rows.
    const Json* url = member_of(*result, "url");
    std::optional<std::string> address;
    if (url && url->is_string()) address = url->get<std::string>();
    std::string words;
    std::string body;
    if (tree) {
        const Json* rows = member_of(*result, "rows");
        // Missing rows read as an empty list, and rows that aren't an array count as 0 but are
        // still passed on. The replace handler below turns invalid UTF-8 into U+FFFD, where the
        // default one would throw.
        const Json listed = rows ? *rows : Json::array();
        words = fmt::format("Read the page's controls ({})", count_words(listed.is_array() ? listed.size() : 0));
        body = listed.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        const Json* text = member_of(*result, "text");
        if (text && text->is_string()) body = text->get<std::string>();
        const Json* length = member_of(*result, "length");
        // The body's own count stands unless the script gave a non-negative `length`. A body of
        // 20,000 characters with a length of 50,000 is reported as 50,000.
        std::uint64_t n = characters(body);
        if (length && length->is_number_unsigned())
            n = length->get<std::uint64_t>();
        else if (length && length->is_number_integer() && length->get<std::int64_t>() >= 0)
            n = static_cast<std::uint64_t>(length->get<std::int64_t>());
        words = fmt::format("Read the page ({} characters)", count_words(n));
    }
    auto step = state.commit_step(call.sid, Tool::read_page, words, call.quote, address,
                                  call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    auto reply = Reply::ok(words + ".", Json{{"ok", true},
                                             {"step", *step},
                                             {"url", address ? Json(*address) : Json(nullptr)},
                                             {"title", member_or_null(*result, "title")},
                                             {"truncated", member_or_null(*result, "truncated")}});
    reply.body = std::move(body);
    co_return reply;
}

asio::awaitable<Reply> screenshot(Call& call) {
    BrowserToolsState state{call.inner};
    auto label = co_await state.acting_view(call);
    if (!label) co_return std::move(label.error());
    auto png = co_await guarded<std::string>(call, snapshot_limit, call.views.snapshot(*label));
    if (!png) co_return std::move(png.error());
    // A set value is the text of a refusal. Looking before commit_step means that a refused
    // picture leaves no step behind.
    if (auto over = browser_driver::check_png(*png)) co_return Reply::refuse(std::move(*over));
    const auto address = url_text(call.views.current_url(*label));
    auto step = state.commit_step(call.sid, Tool::screenshot, "Took a screenshot", call.quote, address,
                                  call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    // The size is read here, before the picture is moved into the reply below; the other way
    // round, `bytes` would come from a moved-from string.
    auto reply = Reply::ok("Took a screenshot.", Json{{"ok", true},
                                                      {"step", *step},
                                                      {"url", address ? Json(*address) : Json(nullptr)},
                                                      {"bytes", png->size()}});
    reply.image = std::move(*png);
    co_return reply;
}

asio::awaitable<Reply> console_errors(Call& call) {
    BrowserToolsState state{call.inner};
    auto label = co_await state.acting_view(call);
    if (!label) co_return std::move(label.error());
    std::string script{browser_driver::console_read()};
    // Only this tool runs its script with `driver` false. What comes back is something the page
    // can alter, so it goes through clean_console before any of it is used.
    auto result = co_await run_script(call, *label, std::move(script), false);
    if (!result) co_return std::move(result.error());
    auto clean = clean_console(*result);
    if (!clean) co_return refusal("The page's console couldn't be read: the page changed what it holds.");
    const std::size_t n = clean->entries.size();
    const std::string words = fmt::format("Read {} console error{}", count_words(n), n == 1 ? "" : "s");
    const auto address = url_text(call.views.current_url(*label));
    auto step = state.commit_step(call.sid, Tool::console_errors, words, call.quote, address,
                                  call.interrupts ? &*call.interrupts : nullptr);
    if (!step) co_return std::move(step.error());
    auto reply = Reply::ok(words + ".", Json{{"ok", true}, {"step", *step}, {"dropped", clean->dropped}});
    reply.body = clean->entries.dump(-1, ' ', false, Json::error_handler_t::replace);
    co_return reply;
}

}  // namespace corvane::agents::browser_tools
