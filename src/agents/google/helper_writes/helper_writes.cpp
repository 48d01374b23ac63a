#include "agents/google/helper_writes/helper_writes.h"

#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/google/helper_writes/actions_ledger.h"
#include "agents/google/direct.h"
#include "agents/google/extension.h"
#include "agents/google/mcp.h"
#include "agents/google/helper_writes/writes_plan.h"
#include "agents/inbox/call/call.h"
#include "agents/inbox/send.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "auth/refresh.h"
#include "durable/durable.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::helper_writes {

namespace {

namespace asio = boost::asio;

constexpr std::string_view writes_log = "agents::helper_writes";
constexpr std::string_view interrupted = "interrupted_unknown";

rt::Clock& clock_of(const Writes& writes) {
    static rt::SystemClock system;
    return writes.clock != nullptr ? *writes.clock : system;
}

durable::FileOps& ops_of(const Writes& writes) {
    return writes.ops != nullptr ? *writes.ops : durable::system_ops();
}

std::int64_t unix_now(rt::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// The same person on the same platform; an absent user equals only an
// absent user.
bool same_sign_in(const auth::AuthContext& first, const auth::AuthContext& now) {
    return first.api_base == now.api_base && first.user_id == now.user_id;
}

std::string done_word(const Json& body) {
    const auto ok = body.find("ok");
    return ok != body.end() && *ok == true ? "done" : "failed";
}

asio::awaitable<void> report(framework::App& app, std::uint64_t id, Json body) {
    const auto word = done_word(body);
    if (co_await post_answer(app, std::string{result_path}, std::move(body)))
        log::info(writes_log, "google: approved action {} {}", id, word);
    else
        log::warn(writes_log, "google: approved action {} {} but Corvane was not told", id, word);
}

// The fetched `data`, or none when the pass ends without actions (logged
// when the fetch failed).
asio::awaitable<std::optional<Json>> fetch(framework::App& app, const Writes& writes) {
    auto got = inbox::wire(app);
    if (!got) co_return std::nullopt;
    const auto uid = boost::urls::encode(got->machine_uid, boost::urls::unreserved_chars);
    auto url = fmt::format("{}/api/corvane/{}?machine_uid={}", got->api_origin, actions_path, uid);
    const auto limit = writes.budgets.fetch;
    inbox::Attempt attempt = [&app, url, limit] { return inbox::get_once(app, url, limit); };
    auto fetched = co_await inbox::with_refresh(app, std::move(attempt));
    if (!fetched) {
        log::warn(writes_log, "google: approved actions could not be fetched; the next beat asks again");
        co_return std::nullopt;
    }
    co_return std::move(*fetched);
}

struct Pass {
    framework::App& app;
    Writes& writes;
    const auth::AuthContext& context;
    std::filesystem::path ledger_path;
    Ledger ledger;
};

asio::awaitable<bool> save(Pass& pass) {
    auto& runtime = pass.app.state<rt::Runtime>();
    const auto now = unix_now(clock_of(pass.writes));
    auto saved = co_await rt::blocking(runtime, [&pass, now] {
        return save_ledger(pass.ledger_path, pass.ledger, now, ops_of(pass.writes));
    });
    co_return saved.has_value();
}

asio::awaitable<void> answer(Pass& pass, std::uint64_t id, Outcome outcome) {
    co_await report(pass.app, id, answer_body(id, outcome));
}

// A row's run, once: marked running before it starts, answered from the
// ledger when it was seen before.
asio::awaitable<void> run_row(Pass& pass, Row row) {
    const auto& origin = pass.context.api_base;
    const auto owner = *pass.context.user_id;
    if (const auto* seen = pass.ledger.find(row.id, origin, owner)) {
        if (seen->answer) {
            co_await report(pass.app, row.id, Json::parse(*seen->answer));
            co_return;
        }
        // Cut off while it ran: what it did is unknown, so it never runs again.
        const Outcome cut = std::unexpected(std::string{interrupted});
        pass.ledger.set_answer(row.id, origin, owner, unix_now(clock_of(pass.writes)), answer_body(row.id, cut).dump());
        static_cast<void>(co_await save(pass));
        co_await answer(pass, row.id, cut);
        co_return;
    }
    if (!row.action) {
        co_await answer(pass, row.id, std::unexpected(std::move(row.action.error())));
        co_return;
    }
    auto& action = *row.action;
    const auto decided = action.decided_at ? rfc3339_seconds(*action.decided_at) : std::nullopt;
    if (!decided || unix_now(clock_of(pass.writes)) - *decided > approval_hour.count()) {
        log::warn(writes_log, "google: approved {} {} is past its hour; not run", write_kind_words.to_word(action.kind),
                  row.id);
        co_await answer(pass, row.id, std::unexpected(std::string{"approval_expired"}));
        co_return;
    }
    log::info(writes_log, "google: running approved {} {}", write_kind_words.to_word(action.kind), row.id);
    auto planned = plan(action.kind, action.arguments);
    if (!planned) {
        co_await answer(pass, row.id, std::unexpected(std::move(planned.error())));
        co_return;
    }
    auto features = google::overrides_on(feature_of(action.kind));
    if (!features) {
        co_await answer(pass, row.id, std::unexpected(std::string{bad_args}));
        co_return;
    }
    auto unmarked = pass.ledger;
    pass.ledger.mark_running(row.id, origin, owner, unix_now(clock_of(pass.writes)));
    // Unrecorded, a run could be repeated by the next fetch: nothing runs.
    if (!co_await save(pass)) {
        // Nor may the mark stay: the next save would write it, and with only
        // the folder's flush failed it is on disk already. Either way the
        // action, handed out again, would be answered as cut off.
        pass.ledger = std::move(unmarked);
        static_cast<void>(co_await save(pass));
        co_return;
    }
    auto outcome = co_await execute(pass.app, action.local, origin, owner, std::move(*features), action.kind,
                                    std::move(*planned));
    auto body = answer_body(row.id, outcome);
    pass.ledger.set_answer(row.id, origin, owner, unix_now(clock_of(pass.writes)), body.dump());
    static_cast<void>(co_await save(pass));
    co_await report(pass.app, row.id, std::move(body));
}

asio::awaitable<void> pass_task(framework::App& app, auth::AuthContext context) {
    auto& writes = app.state<Writes>();
    for (;;) {
        co_await work(app, context);
        if (writes.owed.exchange(false)) continue;
        writes.busy.exchange(false);
        // A beat that came after the check above found the task still
        // there and only marked the pass owed: take it up.
        if (!writes.owed.load() || writes.busy.exchange(true)) co_return;
        writes.owed.exchange(false);
    }
}

}  // namespace

void on_beat(framework::App& app, std::uint64_t marker, const auth::AuthContext& context) {
    if (marker == 0) return;
    auto* writes = app.try_state<Writes>();
    if (writes == nullptr || writes->headless) return;
    if (writes->busy.exchange(true)) {
        writes->owed.exchange(true);
        return;
    }
    agents::task_group(app.state<rt::Runtime>()).spawn("google approved writes", pass_task(app, context));
}

asio::awaitable<void> work(framework::App& app, auth::AuthContext context) {
    if (!context.user_id) co_return;
    auto& writes = app.state<Writes>();
    if (!inbox::wire(app)) co_return;
    if (!writes.data_dir) co_return;
    Pass pass{
        .app = app, .writes = writes, .context = context, .ledger_path = ledger_file(*writes.data_dir), .ledger = {}};
    auto& runtime = app.state<rt::Runtime>();
    auto ledger = co_await rt::blocking(runtime, [&pass] { return read_ledger(pass.ledger_path, ops_of(pass.writes)); });
    if (!ledger) {
        log::warn(writes_log, "google: the approved actions record could not be read; no approved action runs");
        co_return;
    }
    pass.ledger = std::move(*ledger);

    auto data = co_await fetch(app, writes);
    if (!data) co_return;
    auto& auth = app.state<auth::AuthState>();
    for (auto& row : parse(*data)) {
        const auto now = auth.context();
        if (!now || !same_sign_in(*now, context)) co_return;
        co_await run_row(pass, std::move(row));
    }
}

asio::awaitable<Outcome> execute(framework::App& app, std::string local, std::string origin, std::uint64_t owner,
                                 std::string features, WriteKind kind, Planned planned) {
    const auto deadline = app.state<Writes>().budgets.tool;
    auto body = [kind, planned = std::move(planned), deadline](google::Mcp& client) {
        return perform(client, kind, planned, deadline);
    };
    auto ran = co_await google::direct_call(app, std::move(local), std::move(origin), owner, std::move(features),
                                            std::move(body));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return std::move(*ran);
}

asio::awaitable<Outcome> perform(google::Mcp& client, WriteKind kind, Planned planned,
                                 std::chrono::milliseconds deadline) {
    if (!planned.by_draft) {
        auto reply = co_await call(client, std::move(planned.tool), std::move(planned.arguments), deadline);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return result_of(kind, *reply);
    }
    std::string draft_tool = "gmail_createDraft";
    auto draft = co_await call(client, std::move(draft_tool), std::move(planned.arguments), deadline);
    if (!draft) co_return std::unexpected(std::move(draft.error()));
    const auto made = Json::parse(*draft, nullptr, false);
    const auto id_at = made.is_object() ? made.find("id") : made.end();
    auto id = short_text(made.is_object() && id_at != made.end() ? &*id_at : nullptr);
    // No draft id, nothing to send; the draft itself is left as it is.
    if (!id) co_return std::unexpected(std::string{"call_failed"});
    Json send_arguments{{"draftId", std::move(*id)}};
    std::string send_tool = "gmail_sendDraft";
    auto sent = co_await call(client, std::move(send_tool), std::move(send_arguments), deadline);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return result_of(kind, *sent);
}

asio::awaitable<std::expected<std::string, std::string>> call(google::Mcp& client, std::string tool, Json arguments,
                                                               std::chrono::milliseconds deadline) {
    Json params{{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
    auto reply = co_await client.request("tools/call", std::move(params), deadline);
    if (!reply) {
        const bool late = reply.error() == google::McpFailure::sign_in_timeout;
        co_return std::unexpected(std::string{late ? "timeout" : "call_failed"});
    }
    auto text = google::tool_text(*reply);
    if (!text) co_return std::unexpected(std::string{"call_failed"});
    const auto is_error = reply->is_object() ? reply->find("isError") : reply->end();
    if ((reply->is_object() && is_error != reply->end() && *is_error == true) || failed(*text))
        co_return std::unexpected(std::string{"call_failed"});
    co_return std::move(*text);
}

asio::awaitable<bool> post_answer(framework::App& app, std::string path, Json body) {
    auto& auth = app.state<auth::AuthState>();
    const auto* writes = app.try_state<Writes>();
    const Budgets budgets = writes != nullptr ? writes->budgets : Budgets{};
    static rt::SystemClock system;
    auto& clock = writes != nullptr ? clock_of(*writes) : system;
    std::optional<auth::AuthContext> first;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt == 1) co_await clock.sleep(budgets.second_try);
        if (attempt == 2) co_await clock.sleep(budgets.third_try);
        auto got = inbox::wire(app);
        if (!got) co_return false;
        // Every attempt posts as the person of the first: a refresh that
        // brought another sign-in ends the answer.
        auto now = auth.context();
        if (!now) co_return false;
        if (!first)
            first = *now;
        else if (!same_sign_in(*first, *now))
            co_return false;
        body["machine_uid"] = got->machine_uid;
        inbox::PlatformRequest request{.method = net::Method::post,
                                       .url = fmt::format("{}/api/corvane/{}", got->api_origin, path),
                                       .token = std::move(got->token),
                                       .json = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                       .limit = budgets.post};
        auto response = co_await inbox::send(app.state<machine::MachineState>(), std::move(request));
        if (!response) continue;
        const int status = response->status;
        if ((status >= 200 && status <= 299) || status == 404 || status == 409) co_return true;
        if (status == 401) {
            auto refreshed = co_await auth::refresh(auth);
            if (!refreshed) co_return false;
        }
    }
    co_return false;
}

}  // namespace corvane::agents::helper_writes
