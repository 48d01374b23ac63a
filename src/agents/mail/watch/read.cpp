/*
 * Answers an order to read one message together with the documents it links to. begin_read starts
 * a background task that calls mail_read and hands its result, or a refusal word, to the order's
 * answer. mail_read opens one direct run of the account's tool process, in which read_message
 * fetches the full form, the raw form and then the documents. These calls share one deadline, so
 * time spent on an early one is lost to the later ones.
 */
#include "agents/mail/watch/reads.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/mail/watch/reading/links.h"
#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/reading/record.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/mail/watch/plans.h"
#include "agents/mail/watch/state/state.h"
#include "agents/orders/records/records.h"
#include "agents/orders/worker.h"
#include "agents/runtime/fields/json_fields.h"
#include "agents/runtime/state/task_group.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

constexpr std::string_view read_log = "agents::watch";

// What is left of the read's budget, at most one call's share.
nanoseconds call_time(std::chrono::steady_clock::time_point deadline, const rt::Clock& clock) {
    const auto left = std::max<nanoseconds>(deadline - clock.monotonic_now(), nanoseconds::zero());
    return std::min<nanoseconds>(left, most_read_call_time);
}

Json form_of(const std::string& message, std::string_view format) {
    Json asked = Json::object();
    asked["messageId"] = message;
    asked["format"] = format;
    return asked;
}

// A failed reply and a reply about another message both count as no answer for this one.
bool for_message(const ToolResult& reply, const std::string& message) {
    if (!reply) return false;
    const auto* id = fields::text_member(*reply, "id");
    return id != nullptr && *id == message;
}

struct DocTool {
    std::string_view name, key;
};

// A plain file has no text tool, so read_doc answers bad_args for it without making a call.
std::optional<DocTool> doc_tool(Kind kind) {
    switch (kind) {
        case Kind::document: return DocTool{"docs_getText", "documentId"};
        case Kind::spreadsheet: return DocTool{"sheets_getText", "spreadsheetId"};
        case Kind::presentation: return DocTool{"slides_getText", "presentationId"};
        case Kind::file: break;
    }
    return std::nullopt;
}

// Both outcomes end in an answer, so the order does not stay open after a failed read. The account
// is copied into mail_read because the warning still needs it afterwards.
asio::awaitable<void> read_task(framework::App& app, std::uint64_t id, std::string account, std::string message,
                                auth::AuthContext context) {
    auto read = co_await mail_read(app, std::move(context), account, std::move(message));
    orders::Answer answer;
    if (read) {
        answer = orders::Answer::success(std::move(*read));
    } else {
        log::warn(read_log, "google watch: a message for account {} was not read ({})", account, read.error());
        answer = orders::Answer::refused(read_word(read.error()));
    }
    co_await orders::answer_later(app, id, orders::OrderKind::google_mail_read, std::move(answer));
}

}  // namespace

void begin_read(framework::App& app, std::uint64_t id, std::string account, std::string message,
                auth::AuthContext context) {
    // The strings and the context move into the task, which outlives this call. app is passed by
    // reference and must still exist when the task runs.
    agents::task_group(app.state<rt::Runtime>())
        .spawn("google mail read", read_task(app, id, std::move(account), std::move(message), std::move(context)));
}

// Failures come in two layers: the outer one when the direct run itself fails, the inner one when
// read_message gives up inside a run that worked. Both reach the caller as one word.
asio::awaitable<std::expected<Json, std::string>> mail_read(framework::App& app, auth::AuthContext context,
                                                           std::string account, std::string message) {
    if (!context.user_id) co_return std::unexpected(std::string{auth_changed_word});
    auto& clock = clock_of(app);
    auto body = [message, &clock](google::Mcp& mcp) { return read_message(mcp, message, clock); };
    auto ran = co_await google::direct_call(app, account, context.api_base, *context.user_id, read_only_features(),
                                            std::move(body));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (!*ran) co_return std::unexpected(std::string{ran->error()});
    // Must come before the return, which moves the result out and leaves nothing to keep.
    brief::keep(std::move(account), std::move(message), **ran, clock);
    co_return std::move(**ran);
}

// The full form is required, and its failure ends the read. The raw form is optional, and a
// document that fails becomes a row with its error word, so neither costs the caller the message.
asio::awaitable<std::expected<Json, std::string_view>> read_message(google::Mcp& mcp, std::string message,
                                                                   rt::Clock& clock) {
    const auto deadline = clock.monotonic_now() + mail_read_budget;
    const auto full = co_await tool_within(mcp, "gmail_get", form_of(message, "full"), call_time(deadline, clock));
    if (!full) co_return std::unexpected(to_message(full.error()));
    if (!for_message(full, message)) co_return std::unexpected(call_failed);

    // Without the raw form the record only lacks its Cc line and HTML part.
    std::string cc, html;
    const auto raw = co_await tool_within(mcp, "gmail_get", form_of(message, "raw"), call_time(deadline, clock));
    if (for_message(raw, message)) {
        if (const auto* text = fields::text_member(*raw, "raw")) {
            if (const auto block = header_block(*text)) cc = header(headers(*block), "cc").value_or(std::string{});
            html = html_part(*text).value_or(std::string{});
        }
    }
    auto record = message_of(*full, message, std::move(cc), std::move(html));
    if (!record) co_return std::unexpected(call_failed);

    Json docs = Json::array();
    for (const auto* link : docs_to_read(record->second)) {
        const auto allowed = call_time(deadline, clock);
        std::expected<DocText, std::string> outcome = std::unexpected(std::string{timeout_word});
        // With less than a second left no call is made and the timeout word set above stands. With
        // 0.4 seconds left, for example, the remaining links still get their rows, so docs has one
        // row for each link chosen.
        if (allowed >= std::chrono::seconds(1)) outcome = co_await read_doc(mcp, *link, allowed);
        docs.push_back(doc_row(*link, outcome));
    }
    Json result = Json::object();
    result["message"] = std::move(record->first);
    result["docs"] = std::move(docs);
    co_return result;
}

asio::awaitable<std::expected<DocText, std::string>> read_doc(google::Mcp& mcp, Link link, nanoseconds allowed) {
    const auto tool_of = doc_tool(link.kind);
    if (!tool_of) co_return std::unexpected(std::string{bad_args});
    Json arguments = Json::object();
    arguments[tool_of->key] = link.id;
    Json params = Json::object();
    params["name"] = tool_of->name;
    params["arguments"] = std::move(arguments);
    // Not through the tool layer: a document's failure is worded by what
    // its reader says, not as a tool failure.
    const auto answer = co_await mcp.request("tools/call", std::move(params), allowed);
    if (!answer) {
        // This failure is worded as a timeout for documents too; other request failures become
        // call_failed.
        const bool late = answer.error() == google::McpFailure::sign_in_timeout;
        co_return std::unexpected(std::string{late ? timeout_word : call_failed});
    }
    const auto text = google::tool_text(*answer).value_or(std::string{});
    const auto* flag = fields::member(*answer, "isError");
    const bool is_error = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    const auto parsed = json::parse(text);
    // A tool can report an error in its text without setting the flag, so a JSON object with an
    // "error" key fails as well. Text that does not parse as JSON is ordinary document text and
    // passes.
    const bool says_error = parsed && parsed->is_object() && parsed->contains("error");
    if (is_error || says_error) co_return std::unexpected(std::string{doc_word(text)});
    co_return doc_text(text);
}

}  // namespace corvane::agents::watch
