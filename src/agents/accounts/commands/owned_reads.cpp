/*
 * Fetches the agents a signed-in person owns in one workspace group and returns them paired with
 * the sign-in they were read under. lookup_owned_agents sends ask_once through with_refresh, and
 * each ask leaves its context and response in one shared Asked. The outcome of with_refresh is
 * discarded, and Asked alone is judged, inside the auth state's fence for the recorded context.
 * shared_owned_agents puts the reads kept in the app in front of the same lookup.
 */
#include "agents/accounts/commands/owned_reads.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/inbox/call/call.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;

constexpr std::string_view unreachable_text = "could not reach Corvane to verify agent ownership";
constexpr std::string_view invalid_text = "invalid agent list response";
constexpr std::string_view refused_text = "could not verify agent ownership — refresh your sign-in and retry";
constexpr std::string_view invalid_workspace_text = "invalid workspace";

// The last ask of a read: the sign-in it went out under and the answer, none
// when the platform could not be reached.
struct Asked {
    std::optional<auth::AuthContext> context;
    std::optional<net::HttpResponse> response;
};

// One ask of the platform. Only a 401 is reported as unauthorized; other statuses count as a
// finished ask, and the caller judges them from `asked`. The pointers must stay valid until the
// coroutine ends.
asio::awaitable<inbox::CallOutcome> ask_once(auth::AuthState* auth, machine::MachineState* machine,
                                             std::uint64_t group, Asked* asked) {
    // Clears the answer of an earlier ask. If the first ask got a 401 and the second cannot reach
    // the platform, the lookup then reports it as unreachable instead of judging the old 401.
    asked->response.reset();
    auto context = auth->context();
    if (!context)
        co_return std::unexpected(inbox::PostError{.kind = inbox::PostErrorKind::other,
                                                   .message = std::string{auth::to_message(context.error())}});
    // Noted before the send, so the fence later checks the very sign-in whose token went out.
    asked->context = *context;
    const auto* client = machine->client();
    if (client == nullptr) co_return std::unexpected(inbox::PostError{});
    net::HttpRequest request{
        .method = net::Method::get,
        .url = fmt::format("{}/api/corvane/workspace/agents?group={}", context->api_base, group),
        .headers = {{.name = "Authorization", .value = "Bearer " + context->token, .sensitive = net::Sensitive::yes}},
        .timeout = owned_read_timeout,
    };
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(inbox::PostError{});
    static_cast<void>(machine->note_status(response->status, response->headers));
    const int status = response->status;
    // Stored before the 401 test, so a refused answer is still there to be judged when no further
    // ask replaces it.
    asked->response = std::move(*response);
    if (status == 401) co_return std::unexpected(inbox::PostError{.kind = inbox::PostErrorKind::unauthorized, .message = {}});
    co_return Json(nullptr);
}

}  // namespace

RosterReads& roster_reads(framework::App& app) {
    if (auto* found = app.try_state<RosterReads>()) return *found;
    app.manage<RosterReads>(app.state<auth::AuthState>().clock());
    return app.state<RosterReads>();
}

// Takes the states and the two note callbacks from the app and passes them to the overload below.
// It is no coroutine itself, so the app is only used before the awaitable is returned.
asio::awaitable<std::expected<OwnedRead, std::string>> lookup_owned_agents(framework::App& app, std::uint64_t group) {
    auto& neighbours = account_neighbours(app);
    OwnedNotes notes{.preference = neighbours.note_preference, .name = neighbours.note_name};
    return lookup_owned_agents(app.state<rt::Runtime>(), app.state<auth::AuthState>(),
                               app.state<machine::MachineState>(), group, std::move(notes));
}

asio::awaitable<std::expected<OwnedRead, std::string>> lookup_owned_agents(rt::Runtime& runtime,
                                                                          auth::AuthState& auth,
                                                                          machine::MachineState& machine,
                                                                          std::uint64_t group, OwnedNotes notes) {
    if (group == 0) co_return std::unexpected(std::string{invalid_workspace_text});
    // Checked here because the errors of the asks are discarded below. Without it a signed-out
    // person would read that the platform could not be reached.
    if (auto context = auth.context(); !context) co_return std::unexpected(std::string{auth::to_message(context.error())});

    Asked asked;
    // A refused refresh or a changed sign-in leaves the last answer to be
    // judged: a 401 then refuses, and the fence below notices the change.
    inbox::Attempt attempt = [&auth, &machine, group, &asked] { return ask_once(&auth, &machine, group, &asked); };
    auto asking = inbox::with_refresh(auth, std::move(attempt));
    static_cast<void>(co_await std::move(asking));
    if (!asked.response || !asked.context) co_return std::unexpected(std::string{unreachable_text});

    // Parsed before the status is looked at, so a 502 carrying an HTML page gives the
    // invalid-response text, while a 403 with a JSON body gives the refusal.
    auto body = json::parse(asked.response->body);
    if (!body) co_return std::unexpected(std::string{invalid_text});
    const int status = asked.response->status;
    const auto& context = *asked.context;
    // The lambda borrows `body`, `context`, `group` and `notes` from this coroutine's frame, which
    // stays alive because the call is awaited on the spot.
    auto agents = co_await auth.with_context_async(
        runtime, context, [&]() -> std::expected<std::vector<OwnedAgent>, std::string> {
            if (status < 200 || status > 299) return std::unexpected(std::string{refused_text});
            return owned_agents(*body, context.api_base, group, notes);
        });
    if (!agents) co_return std::unexpected(std::move(agents.error()));
    co_return OwnedRead{context, std::move(*agents)};
}

// Refuses group 0 and a missing sign-in before a key is built, so neither takes a slot in the
// shared reads.
asio::awaitable<std::expected<OwnedRead, std::string>> shared_owned_agents(framework::App& app, std::uint64_t group) {
    if (group == 0) co_return std::unexpected(std::string{invalid_workspace_text});
    auto context = app.state<auth::AuthState>().context();
    if (!context) co_return std::unexpected(std::string{auth::to_message(context.error())});
    // Origin, user and generation are part of the key, so a list read under one sign-in is not
    // handed to another that asks for the same group.
    RosterKey key{.origin = context->api_base, .user = context->user_id, .generation = context->generation,
                  .group = group};
    auto& reads = roster_reads(app);
    co_return co_await reads.reads.get(std::move(key), [&app, group] { return lookup_owned_agents(app, group); });
}

}  // namespace corvane::agents::commands
