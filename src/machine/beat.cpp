#include "machine/beat.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "activity/linux.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "notify/notify.h"
#include "rt/aborted.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/timeout.h"
#include "text/words.h"

namespace corvane::machine {

namespace {

constexpr std::string_view beat_log = "corvane::machine";

std::unexpected<BeatError> failed(std::string text) {
    return std::unexpected(BeatError{.kind = BeatError::Kind::failed, .text = std::move(text)});
}

// Answers whether the sign-in is still `context`, or the fence's refusal.
std::expected<void, std::string> fence(auth::AuthState& auth, const auth::AuthContext& context,
                                       const std::function<void()>& action) {
    return auth.with_context(context, [&]() -> std::expected<void, std::string> {
        if (action) action();
        return {};
    });
}

bool in_view(framework::App& app) {
    const auto* notify = app.try_state<notify::NotifyState>();
    return notify != nullptr && notify->in_view_now();
}

struct Gathered {
    BeatFacts facts;
    std::optional<std::string> setup_fingerprint;  // of the report the beat carries
};

// The facts of members 4 to 14; blocking (the inventory takes the input
// queue's lock, the activity read and the window facts wait on others).
Gathered gather(framework::App& app, MachineState& state, BeatStatus status) {
    const auto& owners = state.owners();
    Gathered out{.facts = {.uid = state.machine_uid(), .status = status, .headless = headless::flags().headless},
                 .setup_fingerprint = std::nullopt};
    auto& facts = out.facts;
    if (status == BeatStatus::offline) return out;
    if (owners.setup_report) {
        if (auto report = owners.setup_report()) {
            facts.setup = std::move(report->report);
            out.setup_fingerprint = std::move(report->fingerprint);
        }
    }
    if (owners.usage) facts.usage = owners.usage();
    if (owners.declaration) facts.agents = owners.declaration();
    if (owners.agents_over) facts.agents_over = owners.agents_over();
    facts.sessions = agents::inventory::collect(app, owners.parked_asks ? owners.parked_asks()
                                                                        : std::vector<agents::inventory::Parked>{});
    facts.focused = in_view(app);
    if (auto* probe = app.try_state<activity::linux::Probe>())
        if (const auto reading = probe->read())
            facts.active = !reading->locked && reading->idle_seconds < static_cast<std::uint64_t>(idle_after.count());
    facts.connected = !state.link();
    if (owners.disk) facts.disk = owners.disk();
    return out;
}

}  // namespace

std::string_view wire_word(BeatStatus status) {
    static constexpr auto words = text::words<BeatStatus>({
        {BeatStatus::online, "online"},
        {BeatStatus::offline, "offline"},
    });
    return words.to_word(status);
}

void stamp_headless(json::Value& body, bool headless, const std::optional<json::Value>& setup) {
    body["headless"] = headless;
    if (setup) body["setup"] = *setup;
}

void stamp_usage(json::Value& body, std::string_view status, const std::optional<json::Value>& rows) {
    if (status != "offline" && rows) body["usage"] = *rows;
}

void stamp_socket(json::Value& body, std::string_view status, bool connected) {
    if (status == "offline") return;
    json::Value socket = json::Value::object();
    socket["version"] = 1;
    socket["connected"] = connected;
    body["socket"] = std::move(socket);
}

void stamp_disk(json::Value& body, std::string_view status, const std::optional<DiskReading>& reading) {
    if (status == "offline" || !reading) return;
    json::Value disk = json::Value::object();
    disk["free_bytes"] = reading->free_bytes;
    disk["total_bytes"] = reading->total_bytes;
    body["disk"] = std::move(disk);
}

void stamp_resources(json::Value& body, std::string_view status, const std::optional<json::Value>& report) {
    if (status == "online" && report) body["resources"] = *report;
}

json::Value beat_body(const BeatFacts& facts) {
    const std::string_view status = wire_word(facts.status);
    json::Value body = json::Value::object();
    body["uid"] = facts.uid;
    body["status"] = status;
    if (facts.status == BeatStatus::offline) {
        stamp_headless(body, facts.headless, std::nullopt);
        return body;
    }
    stamp_headless(body, facts.headless, facts.setup);
    stamp_usage(body, status, facts.usage);
    if (facts.agents) body["agents"] = *facts.agents;
    if (facts.agents_over) body["agents_over"] = *facts.agents_over;
    agents::inventory::stamp_sessions(body, status, facts.sessions);
    body["focused"] = facts.focused;
    if (facts.active) body["active"] = *facts.active;
    stamp_socket(body, status, facts.connected);
    body["personal_jobs"] = 1;
    stamp_disk(body, status, facts.disk);
    stamp_resources(body, status, facts.resources);
    return body;
}

boost::asio::awaitable<std::expected<BeatOutcome, BeatError>> beat(framework::App& app, BeatStatus status) {
    auto& state = app.state<MachineState>();
    auto& auth = app.state<auth::AuthState>();
    auto& runtime = app.state<rt::Runtime>();
    const auto& owners = state.owners();

    // 1. Sign-in.
    auto context = auth.context();
    if (!context) co_return failed(std::string{auth::to_message(context.error())});
    // 2, 3, 4.
    std::optional<json::Value> resources;
    if (status == BeatStatus::online && owners.resources) resources = co_await owners.resources();
    auto gathered = co_await rt::blocking(runtime, [&] { return gather(app, state, status); });
    auto& facts = gathered.facts;
    const auto fingerprint = std::move(gathered.setup_fingerprint);
    if (status != BeatStatus::offline) {
        state.focused.store(facts.focused);
        state.activity.store(static_cast<std::uint8_t>(
            !facts.active ? ActivityState::unknown : (*facts.active ? ActivityState::active : ActivityState::idle)));
        state.socket_reported.store(facts.connected);
    }
    facts.resources = std::move(resources);
    const std::string payload = beat_body(facts).dump();

    // 5, 6.
    const std::string url = auth.api_base() + std::string{heartbeat_path};
    auto checked = co_await rt::blocking(runtime, [&] { return fence(auth, *context, {}); });
    if (!checked) co_return failed(std::move(checked.error()));
    // 7, 8.
    const auto* client = state.client();
    if (client == nullptr) co_return failed("heartbeat request failed: no HTTP client");
    net::HttpRequest request{
        .method = net::Method::post,
        .url = url,
        .headers = {{.name = "Authorization", .value = "Bearer " + context->token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .body = payload,
    };
    auto response = co_await client->send(std::move(request));
    if (!response) co_return failed(fmt::format("heartbeat request failed: {}", net::to_message(response.error())));
    // 9, 10.
    if (state.note_status(response->status, response->headers)) co_return failed("heartbeat throttled (HTTP 429)");
    if (response->status == 404) co_return std::unexpected(BeatError{.kind = BeatError::Kind::not_found});
    if (response->status == 401) co_return std::unexpected(BeatError{.kind = BeatError::Kind::unauthorized});
    if (response->status < 200 || response->status > 299)
        co_return failed(fmt::format("heartbeat failed (HTTP {})", net::status_text(response->status)));
    // 11, 12.
    auto body = json::parse(response->body);
    const json::Value answer = body ? std::move(*body) : json::Value{};
    const std::function<void()> accept = [&] {
        if (fingerprint && owners.setup_accepted) owners.setup_accepted(*fingerprint);
    };
    auto accepted = co_await rt::blocking(runtime, [&] { return fence(auth, *context, accept); });
    if (!accepted) co_return failed(std::move(accepted.error()));
    // 13.
    const auto data = answer.is_object() && answer.contains("data") ? answer.at("data") : json::Value{};
    co_return BeatOutcome{.reply = parse_beat(data, owners), .context = std::move(*context)};
}

void goodbye(framework::App& app) {
    auto* state = app.try_state<MachineState>();
    if (state == nullptr || !state->running.load() || !state->registered.load()) return;
    if (state->goodbye_sent.exchange(true)) return;
    auto& runtime = app.state<rt::Runtime>();
    try {
        auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                          rt::timeout(state->clock(), goodbye_limit, beat(app, BeatStatus::offline)),
                                          boost::asio::use_future);
        const auto outcome = done.get();
        if (!outcome) {
            log::warn(beat_log, "machine: goodbye beat timed out");
        } else if (!*outcome) {
            const auto& error = outcome->error();
            if (error.kind == BeatError::Kind::unauthorized)
                log::warn(beat_log, "machine: goodbye beat failed: unauthorized");
            else if (error.kind == BeatError::Kind::failed)
                log::warn(beat_log, "machine: goodbye beat failed: {}", error.text);
        }
    } catch (const std::exception& error) {
        log::warn(beat_log, "machine: goodbye beat failed: {}", rt::failure_text(error));
    }
}

}  // namespace corvane::machine
