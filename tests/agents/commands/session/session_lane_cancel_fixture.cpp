#include "session_cancel_fixture.h"

#include <utility>

#include "agents/commands/session/lane_cancel.h"
#include "agents/commands/sink/sink.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "lane_receipts_seam.h"

namespace corvane::agents::commands::testing {
namespace {

using session::SessionAnchor;

class Receipts final : public personal_jobs::ReceiptStore {
public:
    explicit Receipts(std::vector<personal_jobs::Receipt> receipts) : receipts_{std::move(receipts)} {}
    std::expected<std::vector<personal_jobs::Receipt>, std::string> receipts(const personal_jobs::Scope&) override {
        return receipts_;
    }

private:
    std::vector<personal_jobs::Receipt> receipts_;
};

}  // namespace

Json lane_proof(std::string machine) {
    return Json{{"scope", {{"origin", "placeholder"}, {"owner", owner}, {"machine_uid", std::move(machine)}}},
                {"host_epoch", 1},
                {"lane", "quick"},
                {"config_revision", 1},
                {"policy", "ask"}};
}

LaneCancelTest::LaneCancelTest() = default;
LaneCancelTest::~LaneCancelTest() = default;

std::shared_ptr<session::Session> LaneCancelTest::start_lane(std::string machine) {
    auto proof = lane_proof(std::move(machine));
    proof["scope"]["origin"] = platform_.origin();
    const session::AgentProvenance provenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
    SinkSetup setup{.data_dir = data_dir()};
    setup.personal_lane = personal_jobs::LaneProof{proof};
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
    state().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
    queue_two(live);
    return live;
}

void LaneCancelTest::receipts_for(const std::string& sid) {
    receipts_ = std::make_unique<Receipts>(std::vector<personal_jobs::Receipt>{
        {.job = "j-1", .revision = 4, .sid = sid, .input = "in-1", .finished = false},
        {.job = "j-2", .revision = 1, .sid = "elsewhere", .input = "in-2", .finished = false},
        {.job = "j-3", .revision = 2, .sid = sid, .input = "in-2", .finished = true},
        {.job = "j-4", .revision = 9, .sid = sid, .input = "in-9", .finished = false},
    });
    use_receipts(*app_, receipts_.get());
}

std::vector<std::string> LaneCancelTest::posts() const {
    std::vector<std::string> out;
    for (const auto& request : platform_.requests())
        if (request.path() == "/api/corvane/my-agent/jobs") out.push_back(request.body);
    return out;
}

std::vector<std::string> LaneCancelTest::queued(const session::Session& live) const {
    return live.inner.with([](const session::Inner& in) {
        std::vector<std::string> ids;
        for (const auto& entry : in.queue) ids.push_back(entry.origin.owner_input()->input);
        return ids;
    });
}

}  // namespace corvane::agents::commands::testing
