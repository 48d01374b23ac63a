// The page command that gives a running session one more folder: the
// engine re-reads the wider folder set through "session/resume" on the same
// engine session, and only its acceptance changes the session.

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/commands/session/frame.h"
#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/accounts/commands/owned_reads.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/google/boundary/boundary.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/disk/repos/repos_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/values.h"
#include "agents/session/object/object.h"
#include "agents/engines/workload/delegation.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Result = std::expected<session::SessionSummary, std::string>;

namespace {

// Picks the engine metadata that goes with the resume, first match wins: an engine other than
// claude gets none, then the helper boundary, then the workload of the start selection. A session
// with both a boundary and a workload sends the boundary's metadata and leaves the workload out.
std::optional<acp::JsonBox> meta_of(const session::Session& live) {
    if (live.engine != engines::EngineId::claude) return std::nullopt;
    if (live.helper_boundary) return acp::JsonBox{google::claude_boundary(live.helper_boundary->tools)};
    if (live.start_selection && live.start_selection->workload)
        return acp::JsonBox{workload::claude_meta(*live.start_selection->workload)};
    return std::nullopt;
}

// Both paths must resolve before they can count as the same. If either one has no canonical form
// the answer is false, and the given path is then left to recorded_dir in the caller to accept or
// refuse.
bool same_folder(const std::filesystem::path& own, const std::string& given) {
    auto own_canonical = canonical_dir(own);
    auto given_canonical = canonical_dir(given);
    return own_canonical && given_canonical && *own_canonical == *given_canonical;
}

// The platform's agent list still lists the agent as the person's, its
// conversation is theirs, and the agent works in repositories other than
// its own folder.
asio::awaitable<std::expected<void, std::string>> agent_checks(framework::App& app,
                                                               const session::SessionSummary& summary,
                                                               const session::SessionAnchor::Agent& anchor,
                                                               const std::string& path) {
    // Ownership is read anew for this command instead of being taken from the session, which may
    // have started under an earlier state of the agent list.
    auto read = co_await lookup_owned_agents(app, anchor.group);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const auto& [context, rows] = *read;
    // The rows cover the whole group, so the agent is matched by its number. No match is answered
    // as changed ownership.
    const auto row = std::ranges::find_if(rows, [&](const OwnedAgent& agent) { return agent.key.agent == anchor.agent; });
    if (row == rows.end()) co_return std::unexpected(std::string{ownership_changed});
    if (auto theirs = check_agent_continuation(summary.agent_provenance, *row); !theirs)
        co_return std::unexpected(std::move(theirs.error()));
    // Keeps the sign-in the rows were read under, so the fence tests that one and not whichever is
    // current by now. It lives in the coroutine's frame, so the reference taken by the blocking
    // step stays valid while this task is suspended.
    const std::optional<auth::AuthContext> read_under{context};
    auto held = co_await rt::blocking(app.state<rt::Runtime>(),
                                      [&app, &read_under] { return commit_fence(app, read_under); });
    if (!held) co_return std::unexpected(std::move(held.error()));
    // An agent without a repository folder, or with setup still required, gets the same sentence
    // as one that names its own folder below.
    if (!row->repository_workdir || row->setup_required) co_return std::unexpected(std::string{agent_own_folder});
    const auto own = agent_workdir(app.state<repos::ReposState>().data_dir(), anchor.group, anchor.agent);
    // Canonical on both sides, so a trailing "/", a ".." or a link does not
    // pass for another folder.
    if (same_folder(own, path)) co_return std::unexpected(std::string{agent_own_folder});
    co_return std::expected<void, std::string>{};
}

}  // namespace

// Runs from cheap refusals to the engine call: find the session, check its anchor, resolve the
// folder, then resume under the connection lock. The session's folder list is written after the
// engine's yes, so a refusal at any step leaves the list as it was.
asio::awaitable<Result> agent_session_add_folder(framework::App& app, std::string sid, std::string path) {
    auto& runtime = app.state<rt::Runtime>();
    auto found = co_await rt::blocking(runtime, [&app, &sid] { return session(app, sid); });
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto live = std::move(*found);
    // One summary serves both the anchor test and the provenance check, so the two judge the same
    // state of the session.
    const auto summary = live->summary();

    // A persona session is refused before any lookup of the folder. An agent session has to pass
    // agent_checks, and other kinds go straight to the folder.
    if (std::holds_alternative<session::SessionAnchor::Persona>(summary.anchor.kind))
        co_return std::unexpected(std::string{role_own_folder});
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind)) {
        auto checked = co_await agent_checks(app, summary, *agent, path);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    // From here on the command works with the folder recorded_dir answers, not with the text the
    // page sent.
    auto folder = co_await rt::blocking(runtime, [&app, &path] {
        return recorded_dir(app.state<repos::ReposState>(), path);
    });
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto engine_sid = live->acp_sid();
    if (!engine_sid) co_return std::unexpected(std::move(engine_sid.error()));

    // The connection lock is taken before the list is copied and held until
    // the new list is stored, so a second add on this session waits and
    // builds on the first one's list.
    std::vector<std::filesystem::path> dirs;
    {
        // The slot is held across the resume below, which is a suspension point. Releasing it
        // earlier would let two adds copy the same list, and the later store would drop the other
        // one's folder.
        auto slot = co_await live->conn.lock();
        // The lock can be taken while the slot is empty, so this test has to come before the
        // connection is dereferenced.
        if (!slot->has_value()) co_return std::unexpected(std::string{"session is not running"});
        Json servers = Json::array();
        live->inner.with([&](const session::Inner& in) {
            // A copy, so the session still shows its old list while the engine decides.
            dirs = in.additional_dirs;
            // A folder already listed is not added twice: with /a and /b listed, adding /b keeps
            // two entries and adding /c makes three. The resume is sent in both cases.
            if (std::ranges::find(dirs, *folder) == dirs.end()) dirs.push_back(*folder);
            for (const auto& server : in.mcp_servers) servers.push_back(server);
        });
        // The engine gets the complete set of folders and servers, not just the new one. The
        // folder list is copied in because it is needed again for the store and the journal, while
        // the server list is moved.
        acp::SessionPlace place{.cwd = live->cwd,
                                .additional_directories = dirs,
                                .mcp_servers = acp::JsonBox{std::move(servers)},
                                .meta = meta_of(*live)};
        auto answer = co_await (*slot)->resume_with_meta(*engine_sid, std::move(place));
        // Leaving here releases the slot and skips the store and the journal entry, so a refused
        // folder leaves no trace in the session.
        if (!answer) co_return std::unexpected("resume: " + acp::describe(answer.error()));
        // Stored while the slot is still held, so the next add to get the lock starts from this
        // list.
        live->inner.with([&](session::Inner& in) { in.additional_dirs = dirs; });
    }
    // The journal line carries the whole list after the change, taken from the local copy, so the
    // session's inner state need not be locked again.
    Json listed = Json::array();
    for (const auto& dir : dirs) listed.push_back(dir.string());
    live->journal("folders", Json{{"additional_dirs", std::move(listed)}});
    live->publish_change();
    // The reply is built after the store and the published change, and on the blocking pool like
    // the other lookups here.
    co_return co_await rt::blocking(runtime, [&app, &live] { return decorated(app, *live); });
}

}  // namespace corvane::agents::commands
