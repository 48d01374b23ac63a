#include "agents/inbox/results/results.h"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/refusals/refusals.h"
#include "agents/inbox/inbox_state.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/overloaded.h"
#include "text/utf8.h"

namespace corvane::agents::results {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::results";

bool same_person(const auth::AuthContext& first, const auth::AuthContext& now) {
    return now.api_base == first.api_base && first.user_id && now.user_id && *first.user_id == *now.user_id;
}

std::string refusal_text(int status, const Json& body) {
    std::string message = "refused";
    if (body.is_object())
        if (const auto found = body.find("error"); found != body.end() && found->is_string())
            message = found->get<std::string>();
    auto shown = net::status_text(status);
    if (shown == fmt::format("{}", status)) shown += " <unknown status code>";
    return fmt::format("{} (HTTP {})", message, shown);
}

std::string failure_text(const std::variant<Unauthorized, std::string>& failure) {
    return std::visit(text::overloaded{
                          [](const Unauthorized&) { return std::string{"still unauthorized after refresh"}; },
                          [](const std::string& sentence) { return sentence; },
                      },
                      failure);
}

struct Prepared {
    Json body;
    auth::AuthContext context;
};

// What the share posts, or nothing to share, or the refusal. Blocking: it
// reads the index and takes the agents state's locks.
std::expected<std::optional<Prepared>, std::string> prepare(framework::App& app, const std::string& sid,
                                                            const ResultKind& kind) {
    auto summary = operation_summary(app.state<SessionsState>(), sid);
    if (!summary) return std::unexpected(std::string{commands::unknown_session});
    if (!summary->invocation || (kind.kind == ResultKind::Kind::commit && kind.commits.empty()))
        return std::optional<Prepared>{};
    auto& auth = app.state<auth::AuthState>();
    if (!auth.current_token()) return std::optional<Prepared>{};
    if (!visible_summary(app, *summary)) return std::unexpected(std::string{commands::other_sign_in});
    auto context = auth.context();
    if (!context) return std::unexpected(std::string{auth::to_message(context.error())});
    const auto& machine_uid = app.state<machine::MachineState>().machine_uid();
    return std::optional<Prepared>{Prepared{
        .body = body(machine_uid, sid, *summary->invocation, kind, repo_name(summary->cwd)),
        .context = std::move(*context),
    }};
}

}  // namespace

std::string_view word(const ResultKind& kind) { return kind.kind == ResultKind::Kind::commit ? "commit" : "stage"; }

std::expected<ResultKind::Kind, std::string> parse_kind(std::string_view text) {
    if (text == "commit") return ResultKind::Kind::commit;
    if (text == "stage") return ResultKind::Kind::stage;
    if (text == "tests") return std::unexpected(std::string{tests_refused});
    return std::unexpected(fmt::format("unknown result kind {}", text));
}

std::string repo_name(const std::filesystem::path& folder) {
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last == "..") return {};
    return text::lossy_utf8(last);
}

Json fact(const ResultKind& kind, std::string_view repo) {
    if (kind.kind == ResultKind::Kind::stage) return Json::object();
    Json commits = Json::array();
    for (const auto& commit : kind.commits) commits.push_back(Json{{"short", commit.short_sha}, {"subject", commit.subject.text()}});
    Json out = Json::object();
    out["count"] = kind.count;
    out["repo"] = repo;
    out["commits"] = std::move(commits);
    return out;
}

Json body(std::string_view machine_uid, std::string_view sid, std::uint64_t invocation, const ResultKind& kind,
          std::string_view repo) {
    Json out = Json::object();
    out["machine_uid"] = machine_uid;
    out["sid"] = sid;
    out["invocation"] = invocation;
    out["kind"] = word(kind);
    out["fact"] = fact(kind, repo);
    return out;
}

asio::awaitable<PostOutcome> post_once(framework::App& app, Json body, auth::AuthContext context) {
    auto now = app.state<auth::AuthState>().context();
    if (!now) co_return std::unexpected(std::string{auth::to_message(now.error())});
    if (!same_person(context, *now)) co_return std::unexpected(std::string{"original sign-in is not active"});
    const auto* client = app.state<machine::MachineState>().client();
    if (client == nullptr) co_return std::unexpected(std::string{"could not reach Corvane"});
    net::HttpRequest request{
        .method = net::Method::post,
        .url = fmt::format("{}/api/corvane/chat/result", context.api_base),
        .headers = {{.name = "Authorization", .value = "Bearer " + now->token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .timeout = share_limit,
    };
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The status goes to no back-off: a share must not hold other calls.
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(std::string{"could not reach Corvane"});
    if (response->status == 401) co_return std::unexpected(Unauthorized{});
    auto parsed = json::parse(response->body);
    const Json answer = parsed ? std::move(*parsed) : Json(nullptr);
    const bool refused = answer.is_object() && answer.contains("status") && answer["status"].is_boolean() &&
                         !answer["status"].get<bool>();
    if (response->status >= 200 && response->status <= 299 && !refused) co_return PostOutcome{};
    co_return std::unexpected(refusal_text(response->status, answer));
}

asio::awaitable<std::expected<void, std::string>> share(framework::App& app, std::string sid, ResultKind kind) {
    auto prepared =
        co_await rt::blocking(app.state<rt::Runtime>(), [&app, &sid, &kind] { return prepare(app, sid, kind); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (!*prepared) co_return std::expected<void, std::string>{};
    auto& [payload, context] = **prepared;

    auto outcome = co_await post_once(app, payload, context);
    if (!outcome && std::holds_alternative<Unauthorized>(outcome.error())) {
        auto refreshed = co_await auth::refresh(app.state<auth::AuthState>());
        if (!refreshed)
            outcome = std::unexpected(fmt::format("token refresh failed: {}", auth::to_message(refreshed.error())));
        else
            outcome = co_await post_once(app, payload, context);
    }

    const auto label = fmt::format("{}:{}", word(kind), sid);
    auto& failing = app.state<inbox::InboxState>().failing_shares;
    if (outcome) {
        if (failing.recover(label)) log::info(log_target, "agents: sharing {} results for {} recovered", word(kind), sid);
        co_return std::expected<void, std::string>{};
    }
    auto text = failure_text(outcome.error());
    if (failing.fail(label)) log::warn(log_target, "agents: sharing {} results for {} failed: {}", word(kind), sid, text);
    co_return std::unexpected(std::move(text));
}

}  // namespace corvane::agents::results
