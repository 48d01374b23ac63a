/*
 * Stands in for the browser and its surroundings so that tool calls can be tested without a real
 * page or real time. The environment and the view host write down what they are asked and answer
 * from values and queues that a test fills beforehand. Delays are sleeps on a manual clock shared
 * with the tools' state. The fixture polls one io_context until nothing can run, lets the test
 * act, then moves the clock to the next sleeper, so a 20 s wait costs no real time. Queues are
 * used up in order, so answers must be queued in the order the tool asks.
 */
#include "scripted_views.h"

#include <boost/url/parse.hpp>

namespace corvane::agents::browser_tools::testing {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

void RecordingEnv::journal(std::string_view sid, Json value) { journaled.emplace_back(std::string{sid}, std::move(value)); }

// Two sessions exist, enough to test one against the other; any other id is unknown.
std::optional<SessionFacts> RecordingEnv::session(std::string_view sid) {
    if (sid != "s1" && sid != "s2") return std::nullopt;
    return SessionFacts{.agent = "Grok", .workspace = "Site", .gid = 5};
}

asio::awaitable<std::expected<std::vector<MockupSite>, std::string>> RecordingEnv::mockup_sites(std::uint64_t) {
    co_return mockups;
}

asio::awaitable<std::expected<std::string, std::string>> RecordingEnv::gate_pass(std::uint64_t site, std::string host,
                                                                                std::string next) {
    // Recorded before the answer is given, so a refused pass can be checked too.
    passes.push_back(Json{{"site", site}, {"h", std::move(host)}, {"next", std::move(next)}});
    co_return pass;
}

asio::awaitable<std::expected<std::string, std::string>> ScriptedViews::agent(std::string, std::string script) {
    // Stored before the sleep, because its position numbers the view: two requests waiting
    // together get labels 1 and 2. A refused creation uses up a number as well.
    init_scripts.push_back(std::move(script));
    // Numbered when asked, as the host does: never reused.
    std::string label = "agent-view-" + std::to_string(init_scripts.size());
    co_await clock_.sleep(creation_delay);
    if (refuse_creation) co_return std::unexpected(*refuse_creation);
    open_labels.push_back(label);
    co_return label;
}

bool ScriptedViews::exists(std::string_view label) {
    return std::find(open_labels.begin(), open_labels.end(), label) != open_labels.end();
}

void ScriptedViews::close(std::string_view label) {
    // Logged even if no such view is open, so closed counts requests to close.
    closed.emplace_back(label);
    std::erase(open_labels, std::string{label});
}

std::expected<boost::urls::url, std::string> ScriptedViews::typed(std::string_view text) {
    // parse_uri needs a scheme, so a bare host name is not accepted here.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(std::string{"not an address"});
    return boost::urls::url{*parsed};
}

std::expected<void, std::string> ScriptedViews::navigate(std::string_view label, const boost::urls::url& to) {
    if (!exists(label)) return std::unexpected(std::string{"the browser was closed"});
    moves.push_back("navigate " + std::string{to.buffer()});
    // Changes the address that current_url gives, but not the queued statuses; a test that queues
    // statuses decides itself what the page shows after a move.
    url = std::string{to.buffer()};
    return {};
}

std::optional<boost::urls::url> ScriptedViews::current_url(std::string_view label) {
    if (!exists(label) || !url) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed) return std::nullopt;
    return boost::urls::url{*parsed};
}

std::optional<browser_view::Status> ScriptedViews::status(std::string_view label) {
    if (!exists(label)) return std::nullopt;
    ++status_reads;
    // With nothing queued the view is a settled page at its current address, so tests that don't
    // care about loading need no script.
    if (statuses.empty()) return page(url);
    auto next = statuses.front();
    // The last entry is kept, so a wait of any length goes on seeing the final state.
    if (statuses.size() > 1) statuses.pop_front();
    return next;
}

template <typename T>
asio::awaitable<std::expected<T, std::string>> answer_of(rt::Clock& clock, Scripted<T> scripted) {
    // A year on the manual clock, far beyond the tools' time limits, so the caller's limit wakes
    // first.
    if (scripted.never) co_await clock.sleep(std::chrono::hours{24 * 365});
    co_await clock.sleep(scripted.delay);
    co_return std::move(scripted.answer);
}

asio::awaitable<std::expected<Json, std::string>> ScriptedViews::eval(std::string label, std::string script,
                                                                      bool driver) {
    // Recorded before any failure can return, so scripts and driver_flags stay in step, one entry
    // each per eval.
    scripts.push_back(std::move(script));
    driver_flags.push_back(driver);
    if (!exists(label)) co_return std::unexpected(std::string{"the browser was closed"});
    if (evaluate) co_return evaluate(scripts.back());
    if (evals.empty()) co_return std::unexpected(std::string{"no page answer scripted"});
    auto next = std::move(evals.front());
    // Removed before the wait begins, so an empty queue tells a test that the last answer has been
    // claimed, though it may not have been delivered yet.
    evals.pop_front();
    co_return co_await answer_of(clock_, std::move(next));
}

asio::awaitable<std::expected<std::string, std::string>> ScriptedViews::snapshot(std::string label) {
    if (!exists(label)) co_return std::unexpected(std::string{"the browser was closed"});
    if (snapshots.empty()) co_return std::unexpected(std::string{"no picture scripted"});
    auto next = std::move(snapshots.front());
    snapshots.pop_front();
    co_return co_await answer_of(clock_, std::move(next));
}

void ScriptedViews::show(std::string label, std::optional<std::string> shown) {
    // Showing a label that is already open just changes the address, which all views here share.
    if (!exists(label)) open_labels.push_back(std::move(label));
    url = std::move(shown);
}

browser_view::Status ScriptedViews::page(std::optional<std::string> shown, bool loading) const {
    browser_view::Status status;
    status.label = "agent-view-1";
    status.agent = true;
    status.url = std::move(shown);
    status.loading = loading;
    return status;
}

BrowserFixture::BrowserFixture() {
    state_ = std::make_unique<BrowserToolsState>(
        NewOptions{.env = env_, .sites_path = std::nullopt, .clock = &clock_});
    start_ = clock_.monotonic_now();
}

BrowserFixture::~BrowserFixture() {
    // The state goes first, while the clock, the views and the context it uses are still alive;
    // the poll then runs whatever handlers that left ready.
    state_.reset();
    io_.restart();
    io_.poll();
}

void BrowserFixture::run_until(const std::function<bool()>& done, const std::function<bool()>& on_idle) {
    for (int round = 0; round < 1'000'000; ++round) {
        // A poll that runs out of work leaves the context stopped, and without a restart the next
        // one would run nothing.
        io_.restart();
        io_.poll();
        if (done()) return;
        // True means the test did something, so the calls get another turn at the same time.
        if (on_idle && on_idle()) continue;
        const auto wake = clock_.next_wake();
        if (!wake) {
            ADD_FAILURE() << "the call waits on nothing the test can move";
            return;
        }
        // A wake time already past gives zero and not a negative step, so the clock can't go
        // backwards.
        clock_.advance(std::max(*wake - clock_.monotonic_now(), std::chrono::steady_clock::duration{0}));
    }
    ADD_FAILURE() << "the call did not end";
}

Reply BrowserFixture::call(std::string name, Json args, const std::function<bool()>& on_idle) {
    return drive(state_->call_within(views_, "s1", std::move(name), std::move(args)), on_idle);
}

void BrowserFixture::granted_view(std::optional<std::string> shown) {
    ASSERT_TRUE(state_->ensure("s1"));
    ASSERT_TRUE(state_->raise_consent("s1"));
    auto ask = state_->with("s1", [](Driving& record) { return record.asks.front().id; });
    ASSERT_TRUE(ask);
    ASSERT_TRUE(drive(state_->answer("s1", *ask, "allow")));
    // Consent went through the state's own calls, but the label is set directly, so init_scripts
    // stays empty and the first view really made is number 1.
    ASSERT_TRUE(state_->with("s1", [](Driving& record) { record.view_label = "agent-view-1"; }));
    views_.show("agent-view-1", std::move(shown));
    start_ = clock_.monotonic_now();
}

void BrowserFixture::allow_once(std::string host_port) {
    ASSERT_TRUE(state_->with("s1", [&](Driving& record) { record.allowed_once.insert(host_port); }));
}

std::vector<Json> BrowserFixture::steps() {
    auto listed = state_->with("s1", [](Driving& record) {
        std::vector<Json> all;
        for (const auto& step : record.steps) all.push_back(step.json());
        return all;
    });
    return listed ? *listed : std::vector<Json>{};
}

}  // namespace corvane::agents::browser_tools::testing
