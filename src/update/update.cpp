/*
 * Finds, vets and installs newer versions of the program and publishes its progress as a status.
 * update_apply serves the person's actions and run_loop the timed checks; both reach check, whose
 * take_offer holds an acceptable offer in UpdateState, and install, which works from that held
 * offer. Status, held offer and put-off version each have their own mutex, and set_status both
 * stores and emits. begin_install admits an install and InstallMark ends it. init has to register
 * the state before the overloads that take an App can work with it.
 */
#include "update/update.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <glib.h>

#include "framework/app.h"
#include "linux_desktop/appimage.h"
#include "log/log.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "shutdown/shutdown.h"
#include "text/trim.h"
#include "ua/ua.h"
#include "updater/semver.h"
#include "web/text.h"

namespace corvane::update {

namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "corvane::update";
constexpr std::string_view downloads_prefix = "/downloads/";
constexpr auto gui_answer_bound = std::chrono::seconds(2);

// Text of white space alone counts as absent; text that passes is returned untrimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || text::trim(*text).empty()) return std::nullopt;
    return text;
}

// The address as a browser writes it: lower-cased scheme and host, dot
// segments resolved, a port equal to the default (or empty) left out.
std::optional<boost::urls::url> normalised(std::string_view text) {
    // parse_uri demands a scheme, so a relative address gives nullopt, which artifact_url_allowed
    // refuses.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url url{*parsed};
    url.normalize();
    // An https address with port 443 or an empty port thus counts as having none, while one with
    // port 8443 keeps it and is refused by artifact_url_allowed.
    if (url.has_port() && (url.port().empty() || (url.scheme_id() == boost::urls::scheme::https && url.port_number() == 443)))
        url.remove_port();
    return url;
}

// Only the first endpoint counts. An empty list or an address that does not parse gives an empty
// host, and with that artifact_url_allowed refuses every offer.
std::string host_of(const std::vector<std::string>& endpoints) {
    if (endpoints.empty()) return {};
    auto url = normalised(endpoints.front());
    return url ? std::string{url->encoded_host()} : std::string{};
}

// The text shown to the person after a failed install; the updater's own message goes to the log
// instead. There is no default label, so a compiler that warns about unhandled enumerators points
// here when a kind is added.
std::string_view install_detail(updater::ErrorKind kind) {
    using updater::ErrorKind;
    switch (kind) {
    case ErrorKind::download:
    case ErrorKind::feed:
    case ErrorKind::io: return "The update could not be downloaded; nothing was changed";
    case ErrorKind::authorization:
    case ErrorKind::package_install: return "The update was downloaded but not installed — it needs your password. Try again.";
    case ErrorKind::temp_file: return "The update could not be saved to install it; nothing was changed";
    case ErrorKind::bad_header:
    case ErrorKind::bad_endpoint:
    case ErrorKind::unavailable:
    case ErrorKind::no_platform:
    case ErrorKind::manifest:
    case ErrorKind::signature: break;
    }
    return "Update could not be verified; nothing was changed";
}

// A version that is not semver is shown as configured, so callers have a text in either case.
std::string running_text(const UpdateState& state) {
    const auto& version = state.deps().running_version;
    auto parsed = updater::parse_semver(version);
    return parsed ? parsed->to_string() : version;
}

// Window labels are read on the GUI thread; from elsewhere the answer is
// awaited briefly, and a GUI thread that is busy for longer counts as none.
std::vector<std::string> gui_window_labels(framework::App& app) {
    // The owner of the default context asks directly: if it posted the question and waited, it
    // would block the very thread that has to answer, until the bound ran out.
    if (g_main_context_is_owner(g_main_context_default())) return app.window_labels();
    // Shared with the callback because the wait may be given up first. A late set_value then still
    // finds a live promise, and its answer is simply dropped.
    auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
    auto labels = answer->get_future();
    framework::run_on_gui([&app, answer] { answer->set_value(app.window_labels()); });
    if (labels.wait_for(gui_answer_bound) != std::future_status::ready) return {};
    return labels.get();
}

// Ends the install on every road out of it, a cut-off one included, so
// whoever waits for its end is told.
class InstallMark {
public:
    explicit InstallMark(UpdateState& state) : state_{state} {}
    // Also runs when the coroutine frame is destroyed in mid-install. outcome is then still unset,
    // and the listeners receive nullopt instead of a status. Build this object only after
    // begin_install has succeeded, since its end frees the mark.
    ~InstallMark() { state_.end_install(std::move(outcome)); }
    InstallMark(const InstallMark&) = delete;
    InstallMark& operator=(const InstallMark&) = delete;

    std::optional<StatusOutcome> outcome;

private:
    UpdateState& state_;
};

// received adds up the bytes of the whole download; last is the percentage published most
// recently. It starts at 0 because the downloading status goes out with progress 0.
struct Progress {
    std::uint64_t received = 0;
    std::uint8_t last = 0;
};

// Expects the install mark to be held. A failed check comes back as an error, but a failed
// download or installation comes back as an ordinary status whose state is error, so callers must
// look at both. Success publishes ready and then asks the program to exit.
asio::awaitable<StatusOutcome> install_inner(UpdateState& state) {
    auto held = state.held_offer();
    if (!held) {
        // The role matters: take_offer turns a plain check away while an install is marked, and
        // this check runs under that mark.
        auto own = co_await check(state, CheckRole::install_own);
        if (!own) co_return std::unexpected(own.error());
        held = state.held_offer();
        // The check brought nothing to install, for instance because the version was put off, so
        // the status goes back to idle.
        if (!held) co_return state.set_status(UpdateStatus{});
    }
    const std::string version = held->offer.version;
    const auto notes = non_blank(held->offer.notes);
    const auto note = closing_note(state);
    if (note) log::info(log_target, "update: installing {} — {}", version, *note);
    state.set_status(UpdateStatus{.state = UpdateStatus::State::downloading, .version = version, .notes = notes, .progress = 0, .detail = note});

    // The callbacks run one after the other on the blocking pool while this
    // frame waits, so the record needs no lock.
    Progress progress;
    updater::ChunkCallback on_chunk = [&state, &progress](std::size_t length, std::optional<std::uint64_t> total) {
        // Counted before the total is looked at, so a percentage worked out later includes the
        // chunks that came without one. A total of zero has to be left out, as it would be the
        // divisor.
        progress.received += length;
        if (!total || *total == 0) return;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        // Above max / 100 the multiplication would wrap, so the product is held at max. In the
        // normal case 512 of 2048 bytes give 51200 / 2048 = 25. The cap at 100 covers a download
        // that is longer than announced and keeps the cast to uint8_t in range.
        const std::uint64_t scaled = progress.received > max / 100 ? max : progress.received * 100;
        const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
        // Publishes only when the whole percentage changes, so a long run of small chunks does not
        // send an event for each.
        if (percent == progress.last) return;
        progress.last = percent;
        state.set_download_progress(percent);
    };
    updater::DoneCallback on_downloaded = [&state, version] {
        state.set_status(UpdateStatus{.state = UpdateStatus::State::installing, .version = version, .progress = 100});
    };
    updater::Offer offer = held->offer;
    auto installed = co_await held->updater.download_and_install(std::move(offer), std::move(on_chunk), std::move(on_downloaded));
    if (!installed) {
        log::error(log_target, "update: install of {} failed: {}", version, installed.error().message);
        // The held offer is not cleared on this road, so another try can start from it without
        // asking the feed first.
        co_return state.set_status(UpdateStatus{
            .state = UpdateStatus::State::error, .version = version, .detail = std::string{install_detail(installed.error().kind)}});
    }
    log::info(log_target, "update: {} installed — restarting", version);
    auto ready = state.set_status(UpdateStatus{.state = UpdateStatus::State::ready, .version = version, .progress = 100});
    // The offer is used up. If it stayed held, a further install would start from it again.
    state.clear_held_offer();
    const auto& deps = state.deps();
    // Without an exit_plan the program simply restarts. The request comes last, after ready has
    // been published and the offer dropped.
    const auto plan = deps.exit_plan ? deps.exit_plan() : shutdown::ExitPlan::of(shutdown::ExitPlan::Kind::restart);
    if (deps.request_exit) deps.request_exit(plan);
    co_return ready;
}

// Answers whether the install waits for agents that are mid-turn.
asio::awaitable<bool> headless_install(UpdateState& state) {
    // run_loop keeps the answer in install_waiting. Only a busy agent gives true; an install left
    // to apt and one that was tried both give false.
    const auto& deps = state.deps();
    if (!(deps.appimage_path && deps.appimage_path())) {
        log::info(log_target, "update: this install updates with apt");
        co_return false;
    }
    // Without a busy_tally nobody counts as busy, and the install goes ahead.
    const Tally busy = deps.busy_tally ? deps.busy_tally() : Tally{};
    if (busy.agent != 0 || busy.other != 0) {
        log::info(log_target, "update: an agent is mid-turn, so the update waits for the next check");
        co_return true;
    }
    // A failed download arrives here as a status, not as an error. Its error state also means the
    // version is no longer on show as available, so the next check that finds it reports it as new
    // and the loop tries again.
    auto installed = co_await install(state);
    if (!installed) log::warn(log_target, "update: headless install failed: {}", installed.error().message);
    co_return false;
}

asio::awaitable<StatusOutcome> manual_check(UpdateState& state) {
    const std::string running = running_text(state);
    // Switched-off updates are answered as current with the reason in detail, not as an error, and
    // the feed is not asked.
    if (auto reason = inert_reason()) {
        log::info(log_target, "update: manual check — updates are off ({})", *reason);
        co_return state.set_status(UpdateStatus::current(running, fmt::format("updates are off: {}", *reason)));
    }
    // The running install owns the status; going on would overwrite its progress with checking.
    if (state.is_installing()) co_return state.status();
    // Asking by hand takes back an earlier "later". Otherwise take_offer would go on passing over
    // that version.
    state.set_put_off_version(std::nullopt);
    // While this is set, set_status marks what it stores as manual. That reaches the available
    // status from take_offer, which does not set the flag itself.
    state.set_manual(true);
    state.set_status(UpdateStatus{.state = UpdateStatus::State::checking, .manual = true});
    auto outcome = co_await check(state);
    if (!outcome) {
        log::info(log_target, "update: manual check — {}", outcome.error().message);
        state.set_status(UpdateStatus{.state = UpdateStatus::State::error, .detail = outcome.error().message, .manual = true});
    } else if (!*outcome && state.status().state != UpdateStatus::State::available) {
        // An empty outcome alone does not mean up to date: another check may have published the
        // same offer in the meantime. That is why an available status is left standing and this
        // branch is passed over.
        log::info(log_target, "update: manual check — up to date ({})", running);
        state.set_status(UpdateStatus::current(running, std::nullopt));
    }
    state.set_manual(false);
    co_return state.status();
}

// Failures are only logged and the result is a status either way. The pages see a change only if
// take_offer publishes an offer, so a timed check does not disturb what is on show.
asio::awaitable<StatusOutcome> automatic_check(UpdateState& state) {
    if (inert_reason()) co_return state.status();
    auto outcome = co_await check(state);
    if (!outcome) {
        log::info(log_target, "update: automatic check — {}", outcome.error().message);
    } else if (*outcome) {
        log::info(log_target, "update: automatic check — {} available", **outcome);
    } else {
        log::info(log_target, "update: automatic check — no new offer (running {})", running_text(state));
    }
    co_return state.status();
}

}  // namespace

// host_of reads the member because the parameter has been moved from by then. This needs deps_ to
// be declared before update_host_, as members are initialised in the order of declaration.
UpdateState::UpdateState(UpdateDeps deps) : deps_{std::move(deps)}, update_host_{host_of(deps_.feed_endpoints)} {}

UpdateStatus UpdateState::status() const {
    std::lock_guard lock{status_mutex_};
    return status_;
}

// Returns the status as stored, which may differ from the argument in manual. The flag is only
// ever switched on here; a caller's own true is kept.
UpdateStatus UpdateState::set_status(UpdateStatus status) {
    if (manual_.load()) status.manual = true;
    {
        std::lock_guard lock{status_mutex_};
        status_ = status;
    }
    // Emitted after the lock is released, so a receiver that calls status() does not wait for a
    // lock its own thread holds.
    emit(status);
    return status;
}

void UpdateState::set_download_progress(std::uint8_t percent) {
    UpdateStatus copy;
    {
        std::lock_guard lock{status_mutex_};
        // The state is tested under the same lock as the write, so a late percentage cannot land
        // in a status that has moved on to installing or error.
        if (status_.state != UpdateStatus::State::downloading) return;
        status_.progress = percent;
        copy = status_;
    }
    emit(copy);
}

std::optional<std::string> UpdateState::put_off_version() const {
    std::lock_guard lock{put_off_mutex_};
    return put_off_;
}

void UpdateState::set_put_off_version(std::optional<std::string> version) {
    std::lock_guard lock{put_off_mutex_};
    put_off_ = std::move(version);
}

// Hands out a copy, so install_inner can go on with its offer when the held one is replaced or
// cleared meanwhile.
std::optional<HeldOffer> UpdateState::held_offer() const {
    std::lock_guard lock{offer_mutex_};
    return held_;
}

void UpdateState::hold(HeldOffer offer) {
    std::lock_guard lock{offer_mutex_};
    held_ = std::move(offer);
}

void UpdateState::clear_held_offer() {
    std::lock_guard lock{offer_mutex_};
    held_.reset();
}

void UpdateState::end_install(std::optional<StatusOutcome> outcome) {
    // The mark is freed before the end is announced, so a listener woken by it can begin an
    // install at once.
    installing_.store(false);
    ends_.send(std::move(outcome));
}

void UpdateState::emit(const UpdateStatus& status) const {
    if (deps_.emit) deps_.emit(to_json(status));
}

// Fills in only what the caller left empty. The runtime comes first because creating the client
// needs it, and the state is managed before start_loop looks it up. The default callbacks keep a
// reference to app, which must outlive them.
void init(framework::App& app, UpdateDeps deps) {
    if (deps.runtime == nullptr) deps.runtime = &app.state<rt::Runtime>();
    if (deps.user_agent.empty()) deps.user_agent = std::string{ua::ua()};
    if (!deps.client) {
        auto client = net::HttpClient::create(*deps.runtime);
        if (client) {
            deps.client.emplace(std::move(*client));
        } else {
            // Not fatal: the state is still registered, and make_updater passes on a null client.
            log::warn(log_target, "update: no HTTP client: {}", net::to_message(client.error()));
        }
    }
    if (!deps.appimage_path) deps.appimage_path = [] { return linux_desktop::appimage_path(); };
    if (!deps.request_exit) deps.request_exit = [&app](shutdown::ExitPlan plan) { shutdown::request(app, plan); };
    if (!deps.window_labels) deps.window_labels = [&app] { return gui_window_labels(app); };
    if (!deps.emit) deps.emit = [&app](nlohmann::ordered_json payload) { app.emit(std::string{changed_event}, std::move(payload)); };
    app.manage<UpdateState>(std::move(deps));
    start_loop(app.state<UpdateState>());
}

bool start_loop(UpdateState& state) {
    if (auto reason = inert_reason()) {
        log::warn(log_target, "update: checks disabled ({})", *reason);
        return false;
    }
    // run_loop goes on only while the state's generation is the one it was given, so starting a
    // new loop retires the one before.
    const std::uint64_t generation = state.next_loop_generation();
    rt::tasks_of<update::UpdateState>(*state.deps().runtime).spawn("update loop", run_loop(state, generation));
    return true;
}

// The environment is read anew on each call, and a blank value counts as unset. A returned reason
// means updates are off.
std::optional<std::string> inert_reason() {
    const auto value = web::env_text("MY_CORVANE_URL");
    if (!value || text::trim(*value).empty()) return std::nullopt;
    return std::string{"MY_CORVANE_URL is set"};
}

// With 1.4.0 running, 1.5.0 is accepted, while 1.4.0 and 1.3.9 are refused with different reasons.
// White space around either version is ignored.
std::expected<void, std::string> accept(std::string_view offered, std::string_view running) {
    const auto offer = updater::parse_semver(text::trim(offered));
    if (!offer) return std::unexpected(std::string{"offered version is not semver"});
    const auto current = updater::parse_semver(text::trim(running));
    if (!current) return std::unexpected(std::string{"running version is not semver"});
    const auto order = updater::compare(*offer, *current);
    if (order > 0) return {};
    if (order == 0) return std::unexpected(std::string{"offered version equals the running version"});
    return std::unexpected(std::string{"offered version is older than the running version"});
}

// Judges the normalised address, so dot segments are resolved before the prefix is compared: a
// path of /downloads/../x has become /x and fails.
bool artifact_url_allowed(std::string_view text, std::string_view update_host) {
    const auto url = normalised(text);
    if (!url || url->scheme_id() != boost::urls::scheme::https) return false;
    // An empty update host has to refuse by itself, since plain equality would let it match an
    // address whose host is empty too.
    if (update_host.empty() || url->encoded_host() != update_host) return false;
    if (url->has_port()) return false;
    const std::string_view path = url->encoded_path();
    // The prefix has 11 characters, so the path needs at least 12: /downloads/ alone names no
    // file.
    return path.starts_with(downloads_prefix) && path.size() >= downloads_prefix.size() + 1;
}

namespace {

// Steps before the feed is asked: the updater with its header and feed.
std::expected<updater::Updater, Failure> make_updater(const UpdateState& state) {
    // check builds its updater here each time, so the switch also stops a check whose caller did
    // not ask inert_reason first.
    if (auto reason = inert_reason()) return std::unexpected(Failure{*reason});
    const auto& deps = state.deps();
    // The context points at the client inside the state's own deps, and the updater may be held
    // long after this call. The state therefore has to outlive it.
    updater::Builder builder{
        updater::Context{.runtime = deps.runtime,
                         .client = deps.client ? &*deps.client : nullptr,
                         .download = deps.download,
                         .package_command = deps.package_command},
        updater::Settings{.endpoints = deps.feed_endpoints,
                          .pubkey = deps.pubkey,
                          .current_version = deps.running_version,
                          .appimage = deps.appimage_path ? deps.appimage_path() : std::nullopt}};
    if (auto set = builder.header("User-Agent", deps.user_agent); !set)
        return std::unexpected(Failure{fmt::format("updater header refused: {}", set.error().message)});

    // A non-blank value replaces all configured endpoints with this one address. It moves only the
    // feed: artifacts must still lie on the host taken from feed_endpoints.
    if (const auto value = web::env_text("MY_CORVANE_UPDATE_URL"); value && !text::trim(*value).empty()) {
        const std::string_view address = text::trim(*value);
        if (auto parsed = boost::urls::parse_uri(address); !parsed)
            return std::unexpected(Failure{
                fmt::format("MY_CORVANE_UPDATE_URL {} is not a URL: {}", web::quoted_literal(*value), parsed.error().message())});
        if (auto replaced = builder.endpoints({std::string{address}}); !replaced)
            return std::unexpected(Failure{fmt::format("MY_CORVANE_UPDATE_URL refused: {}", replaced.error().message)});
    }

    auto updater = builder.build();
    if (!updater) return std::unexpected(Failure{fmt::format("updater unavailable: {}", updater.error().message)});
    return std::move(*updater);
}

// Steps after the feed offered something: the rules, then hold and publish.
CheckOutcome take_offer(UpdateState& state, CheckRole role, updater::Updater updater, updater::Offer offer) {
    // Whatever turns an offer away comes before hold(), so an offer held earlier survives a
    // refusal. A version is returned only for an offer published just now; nullopt stands for one
    // put off, one met during an install, or one already on show.
    if (auto accepted = accept(offer.version, offer.current_version); !accepted)
        return std::unexpected(Failure{
            fmt::format("offer refused: {} ({} vs running {})", accepted.error(), offer.version, offer.current_version)});
    if (!artifact_url_allowed(offer.download_url, state.update_host())) {
        const auto shown = normalised(offer.download_url);
        return std::unexpected(Failure{fmt::format("offer refused: artifact url {} is not under https://{}{}",
                                                   shown ? std::string{shown->buffer()} : offer.download_url,
                                                   state.update_host(), downloads_prefix)});
    }
    // The put-off text was copied from a status, so comparing strings is enough. Another version,
    // such as 1.5.1 after 1.5.0 was put off, still gets through.
    if (state.put_off_version() == offer.version) return std::nullopt;
    if (role == CheckRole::plain && state.is_installing()) return std::nullopt;

    const auto shown = state.status();
    // If 1.5.0 is on show and is offered again, the fresh offer replaces the held one, but no
    // status goes out and the caller is not told of news.
    const bool already = shown.state == UpdateStatus::State::available && shown.version == offer.version;
    // Notes and version are copied out first, because offer is moved into the held record below.
    const auto notes = non_blank(offer.notes);
    const std::string version = offer.version;
    state.hold(HeldOffer{std::move(updater), std::move(offer)});
    if (already) return std::nullopt;
    state.set_status(UpdateStatus{.state = UpdateStatus::State::available, .version = version, .notes = notes, .detail = closing_note(state)});
    return version;
}

}  // namespace

asio::awaitable<CheckOutcome> check(UpdateState& state, CheckRole role) {
    auto updater = make_updater(state);
    if (!updater) co_return std::unexpected(updater.error());
    auto found = co_await updater->check();
    if (!found) {
        // A feed without an entry for this platform counts as having no offer, not as a failed
        // check.
        if (found.error().kind == updater::ErrorKind::no_platform) co_return std::optional<std::string>{};
        co_return std::unexpected(Failure{fmt::format("check failed: {}", found.error().message)});
    }
    if (!*found) co_return std::optional<std::string>{};
    // The updater travels with its offer, so a later install uses the one that found it.
    co_return take_offer(state, role, std::move(*updater), std::move(**found));
}

asio::awaitable<CheckOutcome> check(framework::App& app) { co_return co_await check(app.state<UpdateState>()); }

namespace {

// Asked before the mark is taken, so a refusal neither changes the status nor announces an end. A
// missing AppImage path is a reason to refuse only in headless mode.
std::optional<Failure> install_refusal(const UpdateState& state) {
    if (auto reason = inert_reason()) return Failure{*reason};
    const auto& deps = state.deps();
    if (deps.headless && !(deps.appimage_path && deps.appimage_path())) return Failure{"This install updates with apt."};
    return std::nullopt;
}

// Runs under the mark the caller took.
asio::awaitable<StatusOutcome> marked_install(UpdateState& state) {
    InstallMark mark{state};
    auto outcome = co_await install_inner(state);
    // Copied, because the outcome goes both to whoever waits for the end and to the caller. If the
    // frame is destroyed before this line, the mark reports no outcome.
    mark.outcome = outcome;
    co_return outcome;
}

}  // namespace

asio::awaitable<StatusOutcome> install(UpdateState& state) {
    if (auto refused = install_refusal(state)) co_return std::unexpected(std::move(*refused));
    // A second caller does not wait: it gets the status of the moment. Use install_or_join to
    // learn how the running install ends.
    if (!state.begin_install()) co_return state.status();
    co_return co_await marked_install(state);
}

asio::awaitable<StatusOutcome> install(framework::App& app) { co_return co_await install(app.state<UpdateState>()); }

// nullopt covers two cases that callers cannot tell apart: the wait itself failed, or the install
// was cut off before it had an outcome.
asio::awaitable<std::optional<StatusOutcome>> UnderWay::end() {
    auto ended = co_await ends_.changed();
    if (!ended) co_return std::nullopt;
    co_return std::move(*ended);
}

asio::awaitable<std::variant<StatusOutcome, UnderWay>> install_or_join(UpdateState& state) {
    if (auto refused = install_refusal(state)) co_return StatusOutcome{std::unexpected(std::move(*refused))};
    for (;;) {
        // Watched before the mark is tried, so the end of the install that
        // holds it cannot be missed.
        auto ends = state.install_ends();
        // Whoever wins the mark runs the install to its end and gets the outcome; a caller that
        // loses gets an UnderWay to wait on.
        if (state.begin_install()) co_return co_await marked_install(state);
        // No end since the watch began: the next is that install's. Another
        // one's end came in between: look again.
        if (!ends.moved()) co_return UnderWay{std::move(ends)};
    }
}

// The action must match exactly. An unknown one changes nothing and is quoted in the error.
asio::awaitable<StatusOutcome> update_apply(UpdateState& state, std::string action) {
    if (action == "check") co_return co_await manual_check(state);
    if (action == "auto") co_return co_await automatic_check(state);
    if (action == "install") co_return co_await install(state);
    if (action == "later") {
        // Read before the status is reset below, which drops the version. With it stored,
        // take_offer passes over later offers of this version.
        if (auto version = state.status().version) state.set_put_off_version(std::move(version));
        state.clear_held_offer();
        co_return state.set_status(UpdateStatus{});
    }
    co_return std::unexpected(Failure{fmt::format("unknown update action {} (expected one of {})", web::quoted_literal(action),
                                                  R"(["install", "later", "check", "auto"])")});
}

asio::awaitable<StatusOutcome> update_apply(framework::App& app, std::string action) {
    co_return co_await update_apply(app.state<UpdateState>(), std::move(action));
}

// The outer optional says whether an offer is on show; the inner one is its version, which the
// status type allows to be missing.
std::optional<std::optional<std::string>> offered(const UpdateState& state) {
    auto status = state.status();
    if (status.state != UpdateStatus::State::available) return std::nullopt;
    return std::optional<std::optional<std::string>>{std::move(status.version)};
}

std::optional<std::optional<std::string>> offered(framework::App& app) {
    const auto* state = app.try_state<UpdateState>();
    return state ? offered(*state) : std::nullopt;
}

std::string running_version(framework::App& app) { return running_text(app.state<UpdateState>()); }

UpdateStatus current_status(framework::App& app) { return app.state<UpdateState>().status(); }

UpdateStatus update_status(const UpdateState& state) { return state.status(); }

// Says what a restart would end, or nothing if there is nothing to end. Two sessions, one item
// window and a call give "2 agent sessions will be stopped and 1 window will close, and you will
// leave the call". Missing callbacks count as none. With the default window_labels, a caller off
// the GUI thread may wait up to two seconds.
std::optional<std::string> closing_note(const UpdateState& state) {
    const auto& deps = state.deps();
    const std::uint64_t agents = deps.live_sessions ? deps.live_sessions() : 0;
    const auto labels = deps.window_labels ? deps.window_labels() : std::vector<std::string>{};
    // Only labels with these prefixes count as windows that will close. The label "call" is
    // matched whole and gets its own phrase, so it is not counted twice.
    const auto windows = std::count_if(labels.begin(), labels.end(), [](const std::string& label) {
        return label.starts_with("item-") || label.starts_with("session-") || label.starts_with("mockup-");
    });
    const bool call = std::find(labels.begin(), labels.end(), "call") != labels.end();

    std::optional<std::string> agents_part;
    if (agents == 1) agents_part = "1 agent session will be stopped";
    if (agents > 1) agents_part = fmt::format("{} agent sessions will be stopped", agents);
    std::optional<std::string> windows_part;
    if (windows == 1) windows_part = "1 window will close";
    if (windows > 1) windows_part = fmt::format("{} windows will close", windows);

    std::optional<std::string> text;
    if (agents_part && windows_part) {
        text = fmt::format("{} and {}", *agents_part, *windows_part);
    } else {
        // At most one part is set here; with neither, text stays empty.
        text = agents_part ? agents_part : windows_part;
    }
    if (call) return text ? fmt::format("{}, and you will leave the call", *text) : std::string{"You will leave the call"};
    return text;
}

std::optional<std::string> closing_note(framework::App& app) { return closing_note(app.state<UpdateState>()); }

// The detail of an available status is its closing note, which goes stale as sessions and windows
// come and go. Other states are left alone, and an unchanged note sends no event.
void refresh_note(UpdateState& state) {
    auto status = state.status();
    if (status.state != UpdateStatus::State::available) return;
    auto note = closing_note(state);
    if (note == status.detail) return;
    status.detail = std::move(note);
    state.set_status(std::move(status));
}

void refresh_note(framework::App& app) {
    if (auto* state = app.try_state<UpdateState>()) refresh_note(*state);
}

nlohmann::ordered_json to_json(const AppInfo& info) {
    nlohmann::ordered_json releases = nlohmann::ordered_json::array();
    for (const auto& note : info.releases) releases.push_back(release_notes::to_json(note));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = info.version;
    out["releases"] = std::move(releases);
    out["platform"] = info.platform;
    out["arch"] = info.arch;
    out["build"] = info.build;
    return out;
}

AppInfo app_info(const UpdateState& state) {
    AppInfo info{.version = running_text(state), .releases = {}};
    // A running version that is not semver gives an empty list instead of an error. Otherwise the
    // catalog is read again on each call.
    if (auto parsed = updater::parse_semver(info.version)) info.releases = release_notes::for_version(*parsed);
    return info;
}

AppInfo app_info(framework::App& app) { return app_info(app.state<UpdateState>()); }

// Waits timings.first before the first check and timings.between after each one. The generation is
// looked at after a wait, so a retired loop sleeps out its timer and then ends without checking
// again.
asio::awaitable<void> run_loop(UpdateState& state, std::uint64_t generation) {
    const auto& deps = state.deps();
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(deps.timings.first);
    co_await timer.async_wait(asio::use_awaitable);
    // Set while checks are failing. Later failures stay silent even if their text differs, so a
    // long outage logs one line at its start and one on recovery.
    std::optional<std::string> failure;
    // An offer skipped because an agent was mid-turn stays published and is
    // never reported as new again, so the loop remembers it and installs it
    // at a later check once nobody is mid-turn.
    bool install_waiting = false;
    while (state.loop_generation() == generation) {
        auto outcome = co_await check(state);
        bool install_now = false;
        if (!outcome) {
            if (!failure) {
                log::info(log_target, "update: {}", outcome.error().message);
                failure = outcome.error().message;
            }
        } else {
            if (failure) {
                failure.reset();
                log::info(log_target, "update: check recovered");
            }
            if (*outcome) {
                log::info(log_target, "update: {} available", **outcome);
                install_now = deps.headless;
            } else {
                // The offer must still be on show: after "later" the status is idle, and the
                // waiting install is dropped.
                install_now = install_waiting && offered(state).has_value();
            }
        }
        // Say 1.5.0 is found while an agent is busy: install_waiting becomes true. The next check
        // returns no version, as 1.5.0 is already on show, yet install_now is true and the install
        // runs if nobody is busy. A failed check installs nothing but keeps the wait while the
        // offer stands.
        if (install_now) {
            install_waiting = co_await headless_install(state);
        } else if (!offered(state)) {
            install_waiting = false;
        }
        timer.expires_after(deps.timings.between);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace corvane::update
