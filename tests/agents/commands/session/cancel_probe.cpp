// The person's cancel, in a process of its own, for the crash-point test of
// cancellation: `cancel_probe DIR ORIGIN [CYCLE STEP before|after]` runs the
// program's own start-up over the data folder DIR, signed in as user 7
// against the platform at ORIGIN, starts agent 9's session "s-live" with the
// program's sink and queues the inputs "in-1" and "in-2" behind a held
// queue. One failed write of the input queue then freezes it, and the
// session is cancelled. With a crash point the probe kills itself with
// SIGKILL at that step of the CYCLE-th queue write after the freeze. Once the
// cancel is answered it prints "answered WRITES" and kills itself all the
// same: the program stops before anything else could heal the queue.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/killing_ops.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

// The seam with one more fault: the next rename fails once, as a full or
// failing disk would refuse it.
class Ops final : public support::KillingOps {
public:
    bool refuse_rename = false;

    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (refuse_rename) {
            refuse_rename = false;
            errno = EIO;
            return -1;
        }
        return KillingOps::rename(from, to);
    }
};

agents::session::TurnOrigin owner_input(std::string id) {
    return agents::session::TurnOrigin{agents::session::TurnOrigin::OwnerInput{std::move(id)}};
}

Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }

int probe(int argc, char** argv) {
    if (argc != 3 && argc != 6) return 2;
    const std::filesystem::path dir{argv[1]};
    const std::string origin{argv[2]};
    Ops ops;
    ops.file = "context_refresh";
    if (argc == 6) {
        ops.cycle = std::stoul(argv[3]);
        ops.step = support::step_named(argv[4]);
        ops.after = std::string_view{argv[5]} == "after";
    }

    auto created = framework::App::create({});
    if (!created) return 2;
    auto app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "probe"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    if (!client) return 2;
    app->manage<auth::AuthState>(origin, auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t-1", .user = Json{{"id", 7}}});
    auto shared = machine::shared_client(runtime);
    if (!shared) return 2;
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});

    agents::InitOptions options;
    options.identifier = "corvane-cancel-probe";
    options.data_dir = dir;
    options.home = dir;
    options.temp_dir = dir;
    options.tasks = agents::Tasks::none;
    options.capture = [] { return agents::shellenv::ShellEnv{}; };
    options.queue_ops = &ops;
    agents::init(*app, std::move(options));
    auto& state = app->state<agents::SessionsState>();

    const agents::session::AgentProvenance provenance{.ownership_epoch = 2, .origin = origin, .owner = 7};
    agents::commands::SinkSetup setup{.data_dir = dir};
    setup.recovery_version = 1;
    setup.agent_provenance = provenance;
    setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
    agents::session::SessionSetup made;
    made.sid = "s-live";
    made.cwd = dir;
    made.anchor = agents::session::SessionAnchor{.kind = agents::session::SessionAnchor::Agent{.group = 5, .agent = 9}};
    made.provenance = provenance;
    made.engine = agents::engines::EngineId::grok;
    made.profile = "default";
    made.sink = std::make_shared<agents::commands::WebViewSink>(*app, std::move(setup));
    made.runtime = &runtime;
    auto live = agents::session::Session::create(std::move(made));
    live->inner.with([](agents::session::Inner& in) { in.state = agents::session::State::waiting; });
    state.sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
    // The session list's row, as an accepted start writes it.
    agents::journal::IndexEntry row;
    row.sid = live->sid;
    row.engine = "grok";
    row.cwd = dir.string();
    row.anchor = agents::session::to_json(live->anchor);
    row.state = agents::session::State::waiting;
    row.started = 1'700'000'000;
    row.profile = "default";
    row.agent_provenance = agents::session::to_json(provenance);
    const auto listed = state.index.with([&](agents::journal::Index& index) {
        index.upsert(row);
        return index.save(state.index_path());
    });
    if (!listed) return 2;

    live->request_refresh();
    for (const std::string id : {"in-1", "in-2"})
        if (!agents::session::Session::prompt_from(live, text(id), owner_input(id))) return 2;
    ops.refuse_rename = true;
    if (agents::session::Session::prompt_from(live, text("in-3"), owner_input("in-3"))) return 2;
    const bool frozen = app->state<agents::context_refresh::RefreshState>().with_store(
        [](const agents::refresh_store::Store& store) { return store.freeze().has_value(); });
    if (!frozen) return 2;

    ops.armed = true;
    static_cast<void>(live->cancel());
    std::printf("answered %zu\n", ops.writes.load());
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    return 3;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::probe(argc, argv); }
