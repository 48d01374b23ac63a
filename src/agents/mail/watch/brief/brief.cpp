/*
 * Takes a brief order from its start to its posted answer. begin spawns brief_task, which awaits
 * write and turns the outcome into a success or a refusal. write gets the message text, has the
 * model run answer on the data and schema made for the task, and shapes the reply into the result.
 */
#include "agents/mail/watch/brief/brief.h"

#include <initializer_list>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/connection/oneshot/run.h"
#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/brief/brief_answer.h"
#include "agents/mail/watch/state/state.h"
#include "agents/orders/worker.h"
#include "agents/runtime/state/task_group.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::brief {

namespace {

namespace asio = boost::asio;

constexpr std::string_view brief_log = "agents::brief";
constexpr std::string_view unreadable = "unreadable";

using Written = std::expected<Json, std::string>;

Written failed(std::string_view word) { return std::unexpected(std::string{word}); }

// Everything but app is taken by value, because the coroutine's frame must hold it across each
// co_await; app has to outlive the task.
asio::awaitable<Written> write(framework::App& app, Ask ask, auth::AuthContext context, MailRead read) {
    // A kept read spares the fetch. A fetched message goes through text_only first, and one it
    // gives nothing for ends as "unreadable".
    auto read_here = kept(ask.account, ask.message, watch::clock_of(app));
    if (!read_here) {
        auto got = co_await read(app, context, ask.account, ask.message);
        if (!got) co_return failed(refusal(got.error()));
        read_here = text_only(*got);
        if (!read_here) co_return failed(unreadable);
    }
    const auto setting = oneshot::fast_setting(std::string{brief_model});
    oneshot::Job job{.setting = setting,
                     .prompt = ask.words,
                     .data = data_for(ask, *read_here),
                     .schema = schema_for(ask.task),
                     .limit = brief_limit,
                     .purpose = ask.task == "ask" ? "ask" : "brief"};
    // A run is booked against the person the order came for.
    oneshot::RecordScope scope{
        .record = context.user_id.has_value(), .owner = context.user_id.value_or(0), .origin = context.api_base};
    auto ran = co_await oneshot::run(std::move(job), app, std::move(scope));
    // The string alternative is a failure word and has to be ruled out before std::get, which
    // throws on the wrong alternative.
    if (const auto* word = std::get_if<std::string>(&ran)) co_return failed(refusal(*word));
    auto result = answer_of(ask.task, *std::get<acp::JsonBox>(ran), setting);
    if (!result) co_return failed(unreadable);
    co_return std::move(*result);
}

asio::awaitable<void> brief_task(framework::App& app, std::uint64_t order, Ask ask, auth::AuthContext context,
                                 MailRead read) {
    // ask is copied, not moved, since the log line below still needs its task and account.
    auto written = co_await write(app, ask, std::move(context), std::move(read));
    orders::Answer answer;
    if (written) {
        answer = orders::Answer::success(std::move(*written));
    } else {
        log::warn(brief_log, "google brief: a {} for account {} was not written ({})", ask.task, ask.account,
                  written.error());
        answer = orders::Answer::refused(written.error());
    }
    // Success and refusal both end in this call, so a brief that failed is answered too.
    co_await orders::answer_later(app, order, orders::OrderKind::google_mail_brief, std::move(answer));
}

}  // namespace

// Folds many failure words into a few: "account_missing" becomes "helper_not_ready", and an
// unknown word "unreadable". The loop returns its own literal and not word, whose text may belong
// to a shorter-lived string.
std::string_view refusal(std::string_view word) {
    for (const std::string_view same : {"quota", "timeout", "job_failed", "tool_refused"})
        if (word == same) return same;
    if (word == "headless") return "not_supported_headless";
    if (word == "not_owner" || word == "auth_changed" || word == "not_homed_here") return "not_homed_here";
    if (word == "not_signed_in" || word == "needs_sign_in" || word == "account_missing") return "helper_not_ready";
    return unreadable;
}

void begin(framework::App& app, std::uint64_t order, Ask ask, auth::AuthContext context, MailRead read) {
    agents::task_group(app.state<rt::Runtime>())
        .spawn("google brief", brief_task(app, order, std::move(ask), std::move(context), std::move(read)));
}

}  // namespace corvane::agents::brief
