/*
 * Reads one page of a Gmail search and answers the order that asked for it. begin_page spawns
 * page_task, which awaits mail_page; that runs read_page inside google::direct_call with the
 * read-only features. read_page searches, filters the reply through search_page, then fetches each
 * listed message's metadata and shapes it with page_row. Failures travel up as words, and
 * page_word narrows them just before the answer is sent.
 */
#include "agents/mail/watch/reads.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/orders/records/records.h"
#include "agents/orders/worker.h"
#include "agents/runtime/fields/json_fields.h"
#include "agents/runtime/state/task_group.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/case.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view page_log = "agents::watch";

// A member that text_member does not find becomes an empty string, so the row built from it still
// has the key.
std::string page_text(const Json& row, std::string_view key) {
    const auto* value = fields::text_member(row, key);
    return value != nullptr ? *value : std::string{};
}

// Case is ignored, so the label UNREAD matches the word "unread". Entries that are not strings are
// passed over, and a row without a label list has no labels.
bool has_label(const Json& row, std::string_view word) {
    const auto* labels = fields::member(row, "labels");
    if (labels == nullptr || !labels->is_array()) return false;
    return std::ranges::any_of(*labels, [word](const Json& label) {
        return label.is_string() && text::equal_ignoring_case(label.get_ref<const std::string&>(), word);
    });
}

asio::awaitable<void> page_task(framework::App& app, std::uint64_t id, std::string account, std::string query,
                                std::string page, auth::AuthContext context) {
    auto read = co_await mail_page(app, std::move(context), account, std::move(query), std::move(page));
    orders::Answer answer;
    if (read) {
        answer = orders::Answer::success(std::move(*read));
    } else {
        // The log gets the failure as it came, the order only the narrowed word. That is why
        // account was copied, not moved, into mail_page.
        log::warn(page_log, "google watch: a mail page for account {} was not read ({})", account, read.error());
        answer = orders::Answer::refused(page_word(read.error()));
    }
    co_await orders::answer_later(app, id, orders::OrderKind::google_mail_page, std::move(answer));
}

}  // namespace

void begin_page(framework::App& app, std::uint64_t id, std::string account, std::string query, std::string page,
                auth::AuthContext context) {
    agents::task_group(app.state<rt::Runtime>())
        .spawn("google mail page",
               page_task(app, id, std::move(account), std::move(query), std::move(page), std::move(context)));
}

asio::awaitable<std::expected<Json, std::string>> mail_page(framework::App& app, auth::AuthContext context,
                                                           std::string account, std::string query, std::string page) {
    if (!context.user_id) co_return std::unexpected(std::string{auth_changed_word});
    // read_page gets its own copies of both strings, so the coroutine stays valid whatever becomes
    // of the lambda.
    auto body = [query = std::move(query), page = std::move(page)](google::Mcp& mcp) {
        return read_page(mcp, query, page);
    };
    auto ran = co_await google::direct_call(app, std::move(account), context.api_base, *context.user_id,
                                            read_only_features(), std::move(body));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (!*ran) co_return std::unexpected(std::string{ran->error()});
    co_return std::move(**ran);
}

asio::awaitable<std::expected<Json, std::string_view>> read_page(google::Mcp& mcp, std::string query,
                                                                std::string page) {
    Json search = Json::object();
    search["query"] = page_query(query);
    search["maxResults"] = mail_page_rows;
    // The first page has no token, so the key is left out instead of being sent empty.
    if (!page.empty()) search["pageToken"] = std::move(page);
    const auto found = co_await tool(mcp, "gmail_search", std::move(search));
    if (!found) co_return std::unexpected(to_message(found.error()));
    auto listed = search_page(*found);
    // Messages are fetched one after the other, which keeps the search order and costs one call
    // for each id on top of the search. A failed fetch ends the whole page with its error.
    Json rows = Json::array();
    for (const auto& id : listed.ids) {
        Json asked = Json::object();
        asked["messageId"] = id;
        asked["format"] = "metadata";
        const auto message = co_await tool(mcp, "gmail_get", std::move(asked));
        if (!message) co_return std::unexpected(to_message(message.error()));
        // A reply for another message is left out, not the page.
        if (const auto row = message_row(*message, id, Snippet::with)) rows.push_back(page_row(*row));
    }
    Json result = Json::object();
    result["messages"] = std::move(rows);
    // A null here tells the reader of the answer that there is no page to ask for next.
    result["next"] = listed.next ? Json(std::move(*listed.next)) : Json(nullptr);
    co_return result;
}

// A blank query falls back to the inbox: "  " becomes "in:inbox", while " from:ann " becomes
// "from:ann".
std::string page_query(std::string_view query) {
    const auto trimmed = text::trim(query, text::separator_space);
    return trimmed.empty() ? std::string{"in:inbox"} : std::string{trimmed};
}

SearchPage search_page(const Json& reply) {
    SearchPage page;
    if (const auto* messages = fields::member(reply, "messages"); messages != nullptr && messages->is_array()) {
        std::set<std::string, std::less<>> seen;
        for (const auto& item : *messages) {
            // The cap counts accepted ids, so malformed or repeated entries do not use up places.
            // With the ids A, A, B the page holds A and B, in that order.
            if (page.ids.size() == mail_page_rows) break;
            const auto* id = fields::text_member(item, "id");
            if (id == nullptr || !gmail_id(*id) || !seen.insert(*id).second) continue;
            page.ids.push_back(*id);
        }
    }
    // A token is kept only if it is non-empty, within the byte limit and made of visible ASCII
    // without spaces. Any other token is dropped, and the page then reads as the last one.
    const auto* token = fields::text_member(reply, "nextPageToken");
    if (token != nullptr && !token->empty() && token->size() <= most_page_token_bytes &&
        std::ranges::all_of(*token, [](char c) { return c >= 0x21 && c <= 0x7E; }))
        page.next = *token;
    return page;
}

Json page_row(const Json& row) {
    // A date that received_of cannot turn into a time makes "received" null, and the row is still
    // listed.
    const auto received = received_of(page_text(row, "date"));
    Json out = Json::object();
    out["id"] = page_text(row, "id");
    out["thread_id"] = page_text(row, "thread_id");
    out["from"] = sender_of(page_text(row, "from"));
    out["subject"] = page_text(row, "subject");
    out["snippet"] = page_text(row, "snippet");
    out["received"] = received ? Json(*received) : Json(nullptr);
    out["unread"] = has_label(row, "unread");
    out["important"] = has_label(row, "important");
    return out;
}

// Words on the kept list pass unchanged, two others are mapped onto words from that list, and the
// rest become call_failed. The result is kept, not failure, so it does not view the caller's
// string.
std::string_view page_word(std::string_view failure) {
    for (const auto kept : {timeout_word, bad_args, auth_changed_word, needs_sign_in, std::string_view{"not_homed_here"}})
        if (failure == kept) return kept;
    if (failure == "not_owner") return "not_homed_here";
    if (failure == "account_missing") return needs_sign_in;
    return call_failed;
}

}  // namespace corvane::agents::watch
