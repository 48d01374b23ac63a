/*
 * Posts one session's state to the platform and sorts the result into three outcomes. A call
 * collects the sign-in and the machine's HTTP client, builds the JSON body, sends it, passes the
 * reply's status and headers to the machine state, and then reads the outcome from the reply.
 * Without a sign-in the report is refused; without a client or a reply it is unsent.
 */
#include "agents/report.h"

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"

namespace corvane::agents::report {

namespace {

constexpr std::chrono::seconds platform_call_timeout{15};

// The order of the tests matters: 401 and 429 also lie outside 200 to 299, so they must be picked
// out first to stay unsent, while a 404 or a 500 is refused.
ReportOutcome outcome_of(const net::HttpResponse& response) {
    if (response.status == 401 || response.status == 429) return ReportOutcome::unsent;
    if (response.status < 200 || response.status > 299) return ReportOutcome::refused;
    // An unreadable body counts as null: only an explicit false refuses.
    const auto body = json::parse(response.body);
    if (body && body->is_object()) {
        const auto status = body->find("status");
        // {"status": false} refuses, while {"status": 0}, a list or an object without the field
        // counts as delivered.
        if (status != body->end() && status->is_boolean() && !status->get<bool>()) return ReportOutcome::refused;
    }
    return ReportOutcome::delivered;
}

}  // namespace

boost::asio::awaitable<ReportOutcome> post(framework::App& app, session::SessionSummary summary) {
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) co_return ReportOutcome::refused;
    const auto context = auth->context();
    if (!context) co_return ReportOutcome::refused;
    auto* machine = app.try_state<machine::MachineState>();
    const auto* client = machine != nullptr ? machine->client() : nullptr;
    if (client == nullptr) co_return ReportOutcome::unsent;

    nlohmann::ordered_json body;
    body["machine_uid"] = machine->machine_uid();
    body["sid"] = summary.sid;
    body["state"] = std::string{session::wire_word(summary.state)};
    body["engine"] = summary.engine;

    net::HttpRequest request{
        .method = net::Method::post,
        .url = context->api_base + "/api/corvane/desktop/session/report",
        .headers = {{.name = "Authorization", .value = "Bearer " + context->token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json", .sensitive = net::Sensitive::no}},
        .body = body.dump(),
        .timeout = platform_call_timeout,
    };
    auto response = co_await client->send(std::move(request));
    if (!response) co_return ReportOutcome::unsent;
    // Noted before the outcome is worked out, so the machine state sees refused and unsent replies
    // too.
    static_cast<void>(machine->note_status(response->status, response->headers));
    co_return outcome_of(*response);
}

}  // namespace corvane::agents::report
