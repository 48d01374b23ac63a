// Continuation, hand-off and recovery adoption, and the scoped program
// tools state.

#include "agents/session/object/object.h"

#include <nlohmann/json.hpp>

#include "agents/engines/workload/policy.h"
#include "log/log.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view target = "corvane::agents::session";

// A later input with the same token is then refused by the input intake.
void remember_token(Inner& in, const TurnOrigin& origin) {
    // Only an origin that is a request with a recovery part carries a token; any other leaves the
    // set as it was.
    if (const auto* request = origin.request(); request != nullptr && request->recovery)
        in.recovery_tokens.insert(request->recovery->token);
}

}  // namespace

void Session::continued(std::string from, std::string memory, std::optional<std::string> detail) {
    // Copies both texts, because the originals are moved into the journal payload below.
    ContinuedFrom record{.sid = from, .memory = memory};
    inner.with([&](Inner& in) { in.continued_from = std::move(record); });
    Json payload = Json::object();
    payload["from"] = std::move(from);
    payload["memory"] = std::move(memory);
    // The key is written even without a detail, as null, so the record has the same members either
    // way.
    payload["detail"] = detail ? Json(std::move(*detail)) : Json(nullptr);
    journal("continued", std::move(payload));
}

// Appends the inputs behind what is already queued, in the order given, and without the duplicate
// check that adopt_recovered makes.
void Session::accept_handoff(std::vector<QueuedInput> inputs) {
    inner.with([&](Inner& in) {
        for (auto& input : inputs) {
            remember_token(in, input.origin);
            in.queue.push_back(std::move(input));
        }
    });
    // Runs once the access to `inner` has ended. shared_from_this needs the session to be owned by
    // a shared_ptr already.
    retry_paced(shared_from_this(), true);
}

void Session::adopt_recovered(std::vector<QueuedInput> inputs) {
    inner.with([&](Inner& in) {
        // Walking backwards while pushing to the front keeps the order. Adopting [a, b] onto a
        // queue [c] gives [b, c] and then [a, b, c], so recovered inputs run ahead of the queued
        // ones.
        for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) {
            // The durable queue holds this session's own queued inputs in the
            // same custody as the interrupted one's: a second copy would run
            // the request twice, or end it unstarted after its reply.
            if (in.holds(input->origin)) continue;
            // Must come before the move below, which gives the origin away with the input.
            remember_token(in, input->origin);
            in.queue.push_front(std::move(*input));
        }
    });
    retry_paced(shared_from_this(), true);
}

void Session::say_helper_unavailable(const workload::Unavailable& note, const model_selection::Selection& selection) {
    Json payload = workload::to_json(note);
    // Taken as a copy now, because the payload is moved into the journal before the log lines use
    // the reason.
    const auto reason = payload["reason"].get<std::string>();
    payload["model_type"] = selection.model_type ? Json(*selection.model_type) : Json(nullptr);
    payload["mapping_version"] = selection.mapping_version ? Json(*selection.mapping_version) : Json(nullptr);
    journal("helper_unavailable", std::move(payload));

    const bool adapter = note.component == workload::Unavailable::Component::adapter;
    const auto label = adapter ? std::string_view{"adapter"} : std::string_view{"command-line tool"};
    const auto& version = adapter ? note.adapter : note.cli;
    const auto engine_word = engines::wire_name(engine);
    if (version)
        log::info(target, "agents: {} keeps the baseline model on {}: Model type helper unavailable, {} {} is {}", sid,
                  engine_word, label, *version, reason);
    else
        log::info(target,
                  "agents: {} keeps the baseline model on {}: Model type helper unavailable, the {} version is {}", sid,
                  engine_word, label, reason);
}

void Session::set_corvane_tools(CorvaneToolsState next) {
    const bool changed = inner.with([&](Inner& in) {
        // Tools that are unavailable cannot be ready, so that state forces the flag to false. Any
        // other state keeps the flag as it was.
        const bool ready =
            std::holds_alternative<CorvaneToolsState::Unavailable>(next.state) ? false : in.corvane_tools_ready;
        // An unchanged state and flag raise no revision and send no notice, so setting the same
        // value again is harmless.
        if (next == in.corvane_tools && ready == in.corvane_tools_ready) return false;
        in.corvane_tools = std::move(next);
        in.corvane_tools_ready = ready;
        in.raise_revision();
        return true;
    });
    // The sink is told outside the access to `inner`, with a summary that already has the new
    // state and revision.
    if (changed) sink->changed(summary());
}

// Changes the flag and the revision but, unlike set_corvane_tools, does not tell the sink; a
// caller that wants the change shown at once has to do that itself.
void Session::stage_corvane_tools_ready(bool ready) {
    inner.with([&](Inner& in) {
        if (ready == in.corvane_tools_ready) return;
        in.corvane_tools_ready = ready;
        in.raise_revision();
    });
}

}  // namespace corvane::agents::session
