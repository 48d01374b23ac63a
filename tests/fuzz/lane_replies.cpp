// The platform's replies as the private lanes read them: the host check,
// the agent's settings, a result post's echo, the private inbox's
// cancellations, the claimed jobs and their bindings, an ACK's reply and a
// renewal's answer, and the engine's answer to a turn as its final result.
// The oracle: an epoch only for this computer and never 0; paid usage only
// when the reply says true; an echo only of the posted job, revision and
// state; no more cancellations than jobs; a claimed job's binding valid and
// for the asking session; every final result valid, its usage reported only
// with both counts.

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/personal_jobs/lanes.h"
#include "agents/personal_jobs/replies.h"
#include "agents/session/object/port.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace lanes = corvane::agents::personal_jobs;
using corvane::fuzz::fail;
using Json = nlohmann::ordered_json;

const lanes::Binding binding{.job = "4f0e7b1c-2a9d-4c3e-8b5a-1d2e3f405162", .revision = 3,
                             .attempt = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", .host_epoch = 7, .lane = "quick",
                             .config_revision = 2, .sid = "s-1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    auto parsed = corvane::json::parse(text);
    if (!parsed) return 0;
    const Json& reply = *parsed;

    const auto host = lanes::read_host(reply, "m-1");
    if (const auto* epoch = std::get_if<std::uint64_t>(&host)) {
        if (*epoch == 0) fail("a host epoch of 0", text);
        if (!reply.is_object() || reply.value("machine_uid", Json()) != "m-1") fail("another computer's epoch", text);
    }
    const auto agent = lanes::read_agent(reply);
    if (agent.allow_paid_usage && reply.at("agent").at("allow_paid_usage") != true)
        fail("paid usage without a true", text);

    if (lanes::result_echoed(reply, binding, "completed") &&
        (reply.at("job") != binding.job || reply.at("revision") != binding.revision ||
         reply.at("state") != "completed"))
        fail("an echo of another attempt", text);

    const auto cancelled = lanes::cancelled_jobs(reply);
    const auto claimed = lanes::claimed_jobs(reply);
    if (cancelled.size() > claimed.size()) fail("more cancellations than jobs", text);
    for (const auto& job : claimed) {
        const auto bound = lanes::binding_from(job, "s-1");
        if (bound && (bound->sid != "s-1" || !bound->validate())) fail("a claimed job read as a bad binding", text);
    }
    // An ACK's reply names the attempt only with every member, its own sid too.
    if (lanes::matches_reply(reply, binding) && reply.at("sid") != binding.sid) fail("an ACK of another session", text);
    if (lanes::cancel_requested(reply) && reply.at("state") != "cancel_requested") fail("a cancel not asked for", text);

    using Outcome = corvane::agents::session::OwnerCompletion::Outcome;
    for (const bool answered : {true, false}) {
        const corvane::agents::session::OwnerCompletion completion{
            .outcome = answered ? Outcome::completed : Outcome::interrupted_unknown, .text = corvane::agents::local_secrets::scrubbed(text), .response = reply,
            .completed = answered};
        const auto result = lanes::final_of(completion, "claude-agent", binding.job);
        if (result.text.empty() || result.text.size() > lanes::max_text_bytes)
            fail("a result text out of bounds", text);
        const auto state = result.usage.value("state", std::string{});
        if (state == "reported" && (!result.usage.at("input_tokens").is_number_unsigned() ||
                                    !result.usage.at("output_tokens").is_number_unsigned()))
            fail("reported usage without its counts", text);
        if (state != "reported" && state != "unknown") fail("usage of no known state", text);
    }
    return 0;
}
