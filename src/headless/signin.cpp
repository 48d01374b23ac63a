#include "headless/signin.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "auth/sign_in.h"
#include "auth/state.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/identity.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/overloaded.h"

namespace corvane::headless::signin {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view signin_log = "corvane::headless";

const Json* member_of(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const std::string* string_of(const Json& value, std::string_view key) {
    const Json* found = member_of(value, key);
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A non-negative integer member, capped at a day.
std::optional<std::uint64_t> seconds_of(const Json& value, std::string_view key) {
    const Json* found = member_of(value, key);
    if (found == nullptr) return std::nullopt;
    std::uint64_t secs = 0;
    if (found->is_number_unsigned())
        secs = found->get<std::uint64_t>();
    else if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        secs = static_cast<std::uint64_t>(found->get<std::int64_t>());
    else
        return std::nullopt;
    return std::min(secs, longest_wait_secs);
}

std::uint64_t interval_of(const Json& value, std::uint64_t fallback) {
    return std::max<std::uint64_t>(seconds_of(value, "interval").value_or(fallback), 1);
}

// A 2xx reply whose top-level `status` is anything but false.
bool accepted(int status, const Json& reply) {
    const Json* flag = member_of(reply, "status");
    return status >= 200 && status <= 299 && !(flag != nullptr && flag->is_boolean() && !flag->get<bool>());
}

std::uint64_t minutes_up(std::uint64_t secs) { return (secs + 59) / 60; }

// How one code's attempt ended.
struct StartFailed {
    std::string message;
};
struct CodeEnded {
    std::string_view word;  // "expired", "denied" or "superseded"
};
struct SignInRefused {
    std::string reason;
};
struct PackageApproved {
    Json package;
};
using AttemptEnd = std::variant<StartFailed, CodeEnded, SignInRefused, PackageApproved>;

// What a task works with; every reference is to registered state.
struct Task {
    framework::App& app;
    const net::HttpClient* client;
    rt::Clock& clock;
    std::string api_base;
    std::string start_body;
    std::uint64_t generation;

    [[nodiscard]] bool superseded() const { return GENERATION.load() != generation; }
};

// Both calls go without an access token: this computer has none yet.
asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> post(const Task& task, std::string_view path,
                                                                       std::string body) {
    if (task.client == nullptr)
        co_return std::unexpected(net::HttpError{.kind = net::HttpErrorKind::other, .message = "no HTTP client"});
    net::HttpRequest request{
        .method = net::Method::post,
        .url = task.api_base + std::string{path},
        .headers = {net::HttpHeader{.name = "Content-Type", .value = "application/json"}},
        .body = std::move(body),
    };
    co_return co_await task.client->send(std::move(request));
}

Json reply_json(const net::HttpResponse& response) {
    auto parsed = json::parse(response.body);
    return parsed ? std::move(*parsed) : Json{};
}

void show(const Started& started) {
    const std::uint64_t minutes = minutes_up(started.expires_in);
    fmt::print("headless: sign in to Corvane from another device.\n"
               "  Open: {}\n"
               "  Or go to {} and enter the code: {}\n"
               "  The code expires in {} minutes.\n",
               started.verification_url_complete, started.verification_url, started.user_code, minutes);
    std::fflush(stdout);
    log::info(signin_log, "headless: a sign-in code is waiting for approval; it expires in {} minutes", minutes);
}

asio::awaitable<AttemptEnd> poll(const Task& task, Started started) {
    const std::string body = Json{{"device_code", started.device_code}}.dump();
    std::uint64_t elapsed = 0;
    std::uint64_t interval = started.interval;
    for (;;) {
        const std::chrono::seconds pause{interval};
        co_await task.clock.sleep(pause);
        elapsed += interval;
        if (task.superseded()) co_return CodeEnded{"superseded"};
        auto sent = co_await post(task, token_path, body);
        PollOutcome outcome =
            sent ? classify(sent->status, reply_json(*sent))
                 : PollOutcome{Failed{fmt::format("sign-in poll failed: {}", net::to_message(sent.error()))}};
        std::optional<AttemptEnd> end;
        bool failed = false;
        std::visit(text::overloaded{
                       [&](Approved& approved) { end = PackageApproved{std::move(approved.package)}; },
                       [](const Pending&) {},
                       [&](const SlowDown& slower) { interval = slower.interval; },
                       [&](const Expired&) { end = CodeEnded{"expired"}; },
                       [&](const Denied&) { end = CodeEnded{"denied"}; },
                       [&](Refused& refused) { end = SignInRefused{std::move(refused.reason)}; },
                       [&](const Failed& failure) {
                           log::warn(signin_log, "headless: {}", failure.message);
                           failed = true;
                       },
                   },
                   outcome);
        if (end) co_return std::move(*end);
        if (failed) {
            co_await task.clock.sleep(poll_failure_pause);
            elapsed += static_cast<std::uint64_t>(poll_failure_pause.count());
        }
        if (elapsed >= started.expires_in) co_return CodeEnded{"expired"};
    }
}

asio::awaitable<AttemptEnd> attempt(const Task& task) {
    auto sent = co_await post(task, start_path, task.start_body);
    if (!sent) co_return StartFailed{fmt::format("sign-in start failed: {}", net::to_message(sent.error()))};
    const Json reply = reply_json(*sent);
    if (!accepted(sent->status, reply)) {
        const std::string* error = string_of(reply, "error");
        co_return StartFailed{fmt::format("sign-in start refused: {} (HTTP {})", error != nullptr ? *error : "refused",
                                          net::status_text(sent->status))};
    }
    auto started = parse_start(reply);
    if (!started) co_return StartFailed{std::move(started.error())};
    show(*started);
    co_return co_await poll(task, std::move(*started));
}

asio::awaitable<void> sign_in_task(framework::App& app, std::uint64_t generation) {
    const auto& machine = app.state<machine::MachineState>();
    const Task task{
        .app = app,
        .client = machine.client(),
        .clock = machine.clock(),
        .api_base = app.state<auth::AuthState>().api_base(),
        .start_body = start_body(machine.machine_uid(), machine::os_hostname(), machine.app_version()).dump(),
        .generation = generation,
    };
    Budget budget;
    for (;;) {
        if (task.superseded()) co_return;
        if (const auto wait = budget.wait(task.clock.monotonic_now()); wait > std::chrono::seconds::zero()) {
            log::info(signin_log, "headless: ten sign-in codes this hour; the next one in {} minutes",
                      minutes_up(static_cast<std::uint64_t>(wait.count())));
            co_await task.clock.sleep(wait);
            continue;
        }
        budget.starts.push_back(task.clock.monotonic_now());
        AttemptEnd end = co_await attempt(task);
        std::optional<Json> package;
        const bool again = std::visit(
            text::overloaded{
                [](const StartFailed& failed) {
                    log::warn(signin_log, "headless: {}; trying again in {} seconds", failed.message,
                              retry_pause.count());
                    return true;
                },
                [](const CodeEnded& ended) {
                    if (ended.word != "superseded")
                        log::info(signin_log, "headless: the sign-in code {}; a new one in {} seconds", ended.word,
                                  retry_pause.count());
                    return true;
                },
                [](const SignInRefused& refused) {
                    log::warn(signin_log,
                              "headless: Corvane refused the sign-in ({}). Run `my-corvane --headless --sign-in` to "
                              "try again.",
                              refused.reason);
                    return false;
                },
                [&](PackageApproved& approved) {
                    package = std::move(approved.package);
                    return false;
                },
            },
            end);
        if (package) {
            // A newer task owns the sign-in now; its code is the one to keep.
            if (task.superseded()) co_return;
            auto kept = co_await auth::accept_device_sign_in(app, std::move(*package));
            if (kept)
                log::info(signin_log, "headless: signed in by code");
            else
                log::warn(signin_log, "headless: the approved sign-in could not be kept: {}", kept.error());
            co_return;
        }
        if (!again) co_return;
        co_await task.clock.sleep(retry_pause);
    }
}

}  // namespace

std::chrono::seconds Budget::wait(std::chrono::steady_clock::time_point now) {
    while (!starts.empty()) {
        const auto age =
            std::max(std::chrono::floor<std::chrono::seconds>(now - starts.front()), std::chrono::seconds::zero());
        if (age >= start_window) {
            starts.pop_front();
            continue;
        }
        return starts.size() >= starts_per_window ? start_window - age : std::chrono::seconds::zero();
    }
    return std::chrono::seconds::zero();
}

nlohmann::ordered_json start_body(std::string_view machine_uid, std::string_view hostname, std::string_view version) {
    Json body = Json::object();
    body["machine_uid"] = machine_uid;
    body["hostname"] = hostname;
    body["platform"] = "linux";
    body["app_version"] = version;
    return body;
}

std::expected<Started, std::string> parse_start(const nlohmann::ordered_json& reply) {
    const Json* data = member_of(reply, "data");
    const Json& source = data != nullptr ? *data : reply;
    Started started;
    const std::pair<std::string_view, std::string*> required[] = {
        {"device_code", &started.device_code},
        {"user_code", &started.user_code},
        {"verification_url", &started.verification_url},
        {"verification_url_complete", &started.verification_url_complete},
    };
    for (const auto& [key, slot] : required) {
        const std::string* found = string_of(source, key);
        if (found == nullptr) return std::unexpected(fmt::format("sign-in start answered without {}", key));
        *slot = *found;
    }
    started.expires_in = seconds_of(source, "expires_in").value_or(default_expires_secs);
    started.interval = interval_of(source, default_interval_secs);
    return started;
}

PollOutcome classify(int status, const nlohmann::ordered_json& reply) {
    if (accepted(status, reply)) {
        const Json* data = member_of(reply, "data");
        const bool tokens = data != nullptr && string_of(*data, "access_token") != nullptr &&
                            string_of(*data, "refresh_token") != nullptr;
        if (tokens) return Approved{*data};
        return Failed{"sign-in answered without tokens"};
    }
    if (const std::string* error = string_of(reply, "error")) {
        if (*error == "authorization_pending") return Pending{};
        if (*error == "slow_down") return SlowDown{interval_of(reply, default_interval_secs)};
        if (*error == "expired_token") return Expired{};
        if (*error == "access_denied") return Denied{};
        if (*error == "sign_in_refused") {
            const std::string* reason = string_of(reply, "reason");
            return Refused{reason != nullptr ? *reason : "refused"};
        }
    }
    return Failed{fmt::format("sign-in poll failed (HTTP {})", status)};
}

void run(framework::App& app) {
    if (!flags().headless) return;
    const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
    rt::tasks_of<headless::Flags>(app.state<rt::Runtime>())
        .spawn("headless: device sign-in", sign_in_task(app, generation));
}

}  // namespace corvane::headless::signin
