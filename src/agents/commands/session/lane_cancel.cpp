// The private-lane cancel and, until the lanes land, what it uses of them.

#include "agents/commands/session/lane_cancel.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/launch/spawn/start_services.h"
#include "agents/lanes/personal_inputs.h"
#include "agents/inbox/call/desktop_api.h"
#include "agents/inbox/poll_gate.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Takes the sign-in and the scope derived from it together, so that callers compare and fence
// against one snapshot. A context without a user id is refused as signed out, since a scope needs
// an owner.
std::expected<Current, std::string> current(framework::App& app) {
    auto context = app.state<auth::AuthState>().context();
    if (!context || !context->user_id) return std::unexpected(std::string{auth::to_message(auth::ContextError::signed_out)});
    // MachineState may be absent from the app; the scope is then built with an empty machine uid
    // instead of failing.
    const auto* machine = app.try_state<machine::MachineState>();
    auto scope = scope_of(context->api_base, *context->user_id, machine != nullptr ? machine->machine_uid() : "");
    return Current{.context = std::move(*context), .scope = std::move(scope)};
}

// A missing store is an error and not an empty list, so that cancel_lane cannot take it for a lane
// with nothing left to cancel.
std::expected<std::vector<Receipt>, std::string> with_store(framework::App& app, const Scope& scope) {
    auto* store = commands::start_services(app).receipts;
    if (store == nullptr) return std::unexpected(std::string{store_unavailable});
    return store->receipts(scope);
}

// receipt_of compares this object as a whole. An ordered_json object keeps its insertion order and
// compares in that order, so a binding with the same fields in another order is not equal; keep
// the order of these lines when changing them.
Json binding_of(const Receipt& receipt) {
    Json binding = Json::object();
    binding["job"] = receipt.job;
    binding["revision"] = receipt.revision;
    binding["attempt"] = receipt.attempt;
    binding["host_epoch"] = receipt.host_epoch;
    binding["lane"] = receipt.lane;
    binding["config_revision"] = receipt.config_revision;
    binding["sid"] = receipt.sid;
    return binding;
}

// Looser than the full comparison in receipt_of: three keys decide and other fields are ignored.
// Job 5, revision 2, attempt 1 matches a reply with those values and extra fields, but not one
// with attempt 2. A key absent on either side is a mismatch, even when both lack it.
bool matches_reply(const Json& binding, const Json& reply) {
    if (!binding.is_object() || !reply.is_object()) return false;
    for (const auto* key : {"job", "revision", "attempt"}) {
        const auto bound = binding.find(key);
        const auto named = reply.find(key);
        if (bound == binding.end() || named == reply.end() || *bound != *named) return false;
    }
    return true;
}

std::expected<void, std::string> ReceiptStore::acknowledge(const Scope& scope, const Json& binding,
                                                           const std::string& prompt) {
    static_cast<void>(scope);
    static_cast<void>(binding);
    static_cast<void>(prompt);
    return std::unexpected(std::string{store_unavailable});
}

std::expected<Receipt, std::string> receipt_of(framework::App& app, const Scope& scope, const Json& binding) {
    auto receipts = with_store(app, scope);
    if (!receipts) return std::unexpected(std::move(receipts.error()));
    // The first equal receipt is moved out of the local list, which is discarded on return anyway.
    for (auto& receipt : *receipts)
        if (binding_of(receipt) == binding) return std::move(receipt);
    return std::unexpected(std::string{no_captured_attempt});
}

std::expected<void, std::string> acknowledge(framework::App& app, const Scope& scope, const Json& binding,
                                             const std::string& prompt) {
    auto* store = commands::start_services(app).receipts;
    if (store == nullptr) return std::unexpected(std::string{store_unavailable});
    return store->acknowledge(scope, binding, prompt);
}

// The context and the record are taken by value because the coroutine can suspend while the
// caller's own objects go away. The body of the platform's answer is dropped; only success or the
// error text is passed on.
asio::awaitable<std::expected<void, std::string>> post(framework::App& app, auth::AuthContext context, Json record) {
    auto posted = co_await inbox::post_desktop(app, std::move(context), "my-agent/jobs", std::move(record));
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    co_return std::expected<void, std::string>{};
}

// Copies the pointers out so that callers can work on the sessions after with() has returned.
std::vector<std::shared_ptr<session::Session>> sessions(framework::App& app) {
    return app.state<AgentsState>().sessions.with([](const auto& live) {
        std::vector<std::shared_ptr<session::Session>> out;
        for (const auto& [sid, session] : live) out.push_back(session);
        return out;
    });
}

asio::awaitable<std::expected<void, std::string>> cancel_lane(framework::App& app, session::SessionSummary summary) {
    using Failed = std::unexpected<std::string>;
    if (!summary.personal_lane) co_return Failed{std::string{not_a_lane}};
    auto now = current(app);
    if (!now) co_return Failed{std::move(now.error())};
    // The lane's proof names the origin, owner and machine it belongs to. Their scope must equal
    // the current one, so a lane from another sign-in or another machine is refused before a
    // cancel is posted. A proof whose fields cannot be had gets the same answer.
    const auto proof = fields_of(LaneProof{*summary.personal_lane});
    if (!proof || scope_of(proof->origin, proof->owner, proof->machine_uid) != now->scope)
        co_return Failed{std::string{sign_in_changed}};

    auto& runtime = app.state<rt::Runtime>();
    // The lambda refers to locals of this coroutine; they stay valid because the coroutine is
    // suspended in the co_await below until the read has finished.
    auto read = [&app, &now] { return with_store(app, now->scope); };
    auto receipts = co_await rt::blocking(runtime, std::move(read));
    if (!receipts) co_return Failed{std::move(receipts.error())};

    auto& auth = app.state<auth::AuthState>();
    for (const auto& receipt : *receipts) {
        // The store answers for the whole scope, so receipts of other sessions are passed over
        // here. With one finished and one unfinished receipt for this sid and one for another sid,
        // a single cancel is posted.
        if (receipt.sid != summary.sid || receipt.finished) continue;
        Json record = Json::object();
        record["action"] = "cancel";
        record["job"] = receipt.job;
        record["revision"] = receipt.revision;
        // The post comes before the interrupt, so an unconfirmed cancel leaves that job's input
        // running. If the second of two jobs fails here, the first is already cancelled and
        // interrupted, and the poll request at the end is not reached.
        if (auto posted = co_await post(app, now->context, std::move(record)); !posted)
            co_return Failed{std::string{cancel_unconfirmed}};
        // The platform holds the cancel now; the input stops under the fence.
        auto interrupt = [&] {
            // The sign-in may have changed while the post was under way, so the fence is asked
            // anew for each job. A refusal here stops the loop although the platform already has
            // this job's cancel.
            return auth.fenced(now->context, auth::fence_wait, [&]() -> std::expected<void, std::string> {
                for (const auto& live : sessions(app)) {
                    // Finding no live session with this sid is a success: there is no input left
                    // to interrupt, and the platform has the cancel.
                    if (live->sid != receipt.sid || !session::is_live(live->state())) continue;
                    if (auto stopped = live->interrupt_owner_input(receipt.input); !stopped)
                        return std::unexpected(std::move(stopped.error()));
                    break;
                }
                return {};
            });
        };
        if (auto stopped = co_await rt::blocking(runtime, std::move(interrupt)); !stopped)
            co_return Failed{std::move(stopped.error())};
    }
    // Also reached when no receipt matched, so cancelling a lane with nothing unfinished succeeds
    // and still asks for a poll.
    inbox::request_poll(app);
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::personal_jobs
