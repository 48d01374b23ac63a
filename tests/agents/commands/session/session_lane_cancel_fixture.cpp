/*
 * Builds private-lane sessions for the cancel tests and reads back what a cancel did. A lane is
 * created with a personal-lane proof in its sink, set to waiting, put in the session map, given
 * receipts and then two queued inputs, in that order because the receipts decide which inputs it
 * takes. A test then calls receipts_for to swap the merely accepted receipts for acknowledged
 * ones, so that there are open jobs to cancel. Afterwards the fake platform's request log and the
 * session's own queue show what was posted and what stayed queued.
 */
#include "session_cancel_fixture.h"

#include <utility>

#include <fmt/format.h>

#include "agents/commands/sink/sink.h"
#include "agents/personal_jobs/records/store.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "support/core.h"

namespace corvane::agents::commands::testing {

using session::SessionAnchor;

LaneCancelTest::LaneCancelTest() = default;
LaneCancelTest::~LaneCancelTest() = default;

// Pads the number to twelve digits, so job(4) ends in 000000000004 and the whole text keeps the
// shape of a UUID.
std::string LaneCancelTest::job(unsigned n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

std::filesystem::path LaneCancelTest::receipts_file() const {
    return personal_jobs::Store::path_of(data_dir(), personal_jobs::Scope{platform_.origin(), owner, "m-1"});
}

std::shared_ptr<session::Session> LaneCancelTest::start_lane(std::string machine) {
    const session::AgentProvenance provenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
    SinkSetup setup{.data_dir = data_dir()};
    setup.personal_lane = personal_jobs::LaneProof{.scope = {platform_.origin(), owner, std::move(machine)},
                                                   .host_epoch = 1,
                                                   .lane = "quick",
                                                   .config_revision = 1,
                                                   .policy = "ask"};
    // Copied out here because setup is moved into the sink below, while the receipts still need
    // the scope afterwards.
    const auto scope = setup.personal_lane->scope;
    setup.agent_provenance = provenance;
    setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
    session::SessionSetup made;
    made.sid = "lane-" + std::to_string(++lanes_);
    made.cwd = folder_.path();
    made.anchor = SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};
    made.provenance = provenance;
    made.sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
    made.runtime = &runtime();
    auto live = session::Session::create(std::move(made));
    live->inner.with([](session::Inner& in) { in.state = session::State::waiting; });
    sessions().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
    // A lane session takes only the inputs of attempts its receipts hold.
    write_receipts(scope, live->sid, true);
    queue_two(live, {job(1), job(2)});
    return live;
}

// Names machine m-1 whatever machine the lane was started with, so it replaces the lane's own
// receipts only for a lane on m-1.
void LaneCancelTest::receipts_for(const std::string& sid) {
    write_receipts(personal_jobs::Scope{platform_.origin(), owner, "m-1"}, sid, false);
}

void LaneCancelTest::write_receipts(const personal_jobs::Scope& scope, const std::string& sid, bool accepted_only) {
    namespace lanes = personal_jobs;
    // With accepted_only set, the acknowledged and dispatch flags stay false and the final result
    // is left out even for a receipt asked for as finished.
    const auto receipt = [accepted_only](unsigned n, std::uint64_t revision, std::string bound_sid, bool finished) {
        return lanes::Receipt{
            .binding = {job(n), revision, job(100 + n), 1, "quick", 1, std::move(bound_sid)},
            .policy = "ask",
            .prompt = "p",
            .acknowledged = !accepted_only,
            .dispatch_intent = !accepted_only,
            .final_result = finished && !accepted_only ? std::optional{lanes::Final{lanes::FinalState::failed, "gone", nullptr}}
                                                       : std::nullopt,
            .delivery_refused = false};
    };
    lanes::Data data{.version = 1, .scope = scope, .config = lanes::Config::defaults(), .receipts = {}};
    // Of the four, jobs 1 and 4 are open for this sid, job 2 already has a final result and job 3
    // is bound to another session. Job 4 has a receipt but is not among the inputs queued by
    // start_lane.
    for (auto made : {receipt(1, 4, sid, false), receipt(2, 2, sid, true), receipt(3, 1, "elsewhere", false),
                      receipt(4, 9, sid, false)})
        data.receipts.emplace(made.binding.job, std::move(made));
    const auto file = lanes::Store::path_of(data_dir(), scope);
    std::filesystem::create_directories(file.parent_path());
    support::write_file(file, lanes::compact(lanes::to_json(data)).value());
}

std::vector<std::string> LaneCancelTest::posts() const {
    std::vector<std::string> out;
    for (const auto& request : platform_.requests())
        if (request.path() == "/api/corvane/my-agent/jobs") out.push_back(request.body);
    return out;
}

std::vector<std::string> LaneCancelTest::queued(const session::Session& live) const {
    // Uses owner_input() unchecked, so the queue may hold only inputs that came from an owner.
    return live.inner.with([](const session::Inner& in) {
        std::vector<std::string> ids;
        for (const auto& entry : in.queue) ids.push_back(entry.origin.owner_input()->input);
        return ids;
    });
}

}  // namespace corvane::agents::commands::testing
