/*
 * Reads an account's new inbox mail and, separately, the bodies and headers of chosen messages.
 * read_account pages through the search, drops ids it should pass over, reads metadata for the
 * rest and ends with the upcoming meetings. Its complete flag tells the caller whether the cursor
 * may advance. server_bodies and bodies_wanted choose ids by label or by verdict, and read_bodies
 * fetches text first, then raw headers while its time budget lasts.
 */
#include "agents/mail/watch/reading/account.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/record.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/runtime/fields/json_fields.h"
#include "rt/clock.h"
#include "text/case.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

// Missing or malformed labels count as no category, so such a row can still be chosen by
// server_bodies.
bool in_category(const Json& row) {
    constexpr std::array<std::string_view, 4> categories{"CATEGORY_SOCIAL", "CATEGORY_FORUMS", "CATEGORY_PROMOTIONS",
                                                         "CATEGORY_UPDATES"};
    const auto* labels = fields::member(row, "labels");
    if (labels == nullptr || !labels->is_array()) return false;
    return std::ranges::any_of(*labels, [&](const Json& label) {
        return label.is_string() && std::ranges::any_of(categories, [&](std::string_view category) {
                   return text::equal_ignoring_case(label.get_ref<const std::string&>(), category);
               });
    });
}

bool has_attachments(const Json& message) {
    const auto* attachments = fields::member(message, "attachments");
    return attachments != nullptr && attachments->is_array() && !attachments->empty();
}

}  // namespace

asio::awaitable<Read> read_account(google::Mcp& mcp, ReadWindow window,
                                   std::set<std::string, std::less<>> pass_over, KnownEvents& known,
                                   Snippet snippet) {
    // Forgets events whose until lies at least known_keep_secs in the past, so the map does not
    // keep growing.
    std::erase_if(known, [&](const auto& entry) { return entry.second.until <= window.now - known_keep_secs; });
    Read answer;
    std::vector<std::string> fresh;
    std::set<std::string, std::less<>> collected;
    bool searched = true;
    bool truncated = false;
    std::optional<std::string> token;
    for (std::size_t page = 0; page < most_search_pages; ++page) {
        Json arguments = Json::object();
        arguments["query"] = fmt::format("after:{}", window.after);
        arguments["labelIds"] = Json::array({"INBOX"});
        arguments["maxResults"] = search_page_size;
        if (token) arguments["pageToken"] = *token;
        auto found = co_await tool(mcp, "gmail_search", std::move(arguments));
        if (!found) {
            searched = false;
            if (found.error() == ToolFailure::needs_sign_in) {
                answer.needs_sign_in = true;
                co_return answer;
            }
            // Messages found on earlier pages are still read below, but the reading is marked
            // incomplete.
            break;
        }
        if (const auto* messages = fields::member(*found, "messages"); messages != nullptr && messages->is_array()) {
            for (const auto& item : *messages) {
                const auto* id = fields::text_member(item, "id");
                // The insert comes last, so just the ids that pass the other checks are collected.
                // An id that turns up on two pages is read once.
                if (id == nullptr || !gmail_id(*id) || pass_over.contains(*id) || !collected.insert(*id).second)
                    continue;
                fresh.push_back(*id);
            }
        }
        const auto* next = fields::text_member(*found, "nextPageToken");
        token.reset();
        if (next == nullptr || next->empty() || next->size() > most_page_token_bytes) break;
        // The last permitted page still names a next one, so mail was left unsearched and the
        // reading is incomplete.
        if (page + 1 == most_search_pages) {
            truncated = true;
            break;
        }
        token = *next;
    }
    // Worked out before the cut below, which would hide that there were too many. One message over
    // most_new_reads makes the reading incomplete, and the surplus is left for a later poll.
    answer.complete = searched && !truncated && fresh.size() <= most_new_reads;
    if (fresh.size() > most_new_reads) fresh.resize(most_new_reads);
    for (const auto& id : fresh) {
        Json arguments = Json::object();
        arguments["messageId"] = id;
        arguments["format"] = "metadata";
        auto message = co_await tool(mcp, "gmail_get", std::move(arguments));
        if (!message) {
            answer.complete = false;
            if (message.error() == ToolFailure::needs_sign_in) {
                answer.needs_sign_in = true;
                co_return answer;
            }
            // The id stays out of answer.read and the reading is incomplete, so the cursor holds
            // and the message can be found again. Other messages are still read.
            continue;
        }
        auto row = message_row(*message, id, snippet);
        auto held = held_row(*message, id);
        // Both rows or neither are added, so the same index in rows and held means the same
        // message.
        if (row && held) {
            answer.rows.push_back(std::move(*row));
            answer.held.push_back(std::move(*held));
        }
        // Reached even when no row came of the message, because it was read and need not be
        // fetched again.
        answer.read.push_back(id);
    }
    answer.meetings = co_await upcoming(mcp, known, window.now);
    co_return answer;
}

asio::awaitable<Bodies> read_bodies(google::Mcp& mcp, std::vector<std::string> ids, rt::Clock& clock) {
    co_return co_await read_bodies_within(mcp, std::move(ids), raw_read_budget, clock);
}

// The budget covers the raw reads alone; its clock starts after the full reads, which have their
// own limit per call. A message that fails either read is skipped, so texts and heads can hold
// different ids.
asio::awaitable<Bodies> read_bodies_within(google::Mcp& mcp, std::vector<std::string> ids,
                                           std::chrono::nanoseconds budget, rt::Clock& clock) {
    Bodies bodies;
    std::vector<std::string> raw;
    if (ids.size() > most_body_reads) ids.resize(most_body_reads);
    for (const auto& id : ids) {
        Json arguments = Json::object();
        arguments["messageId"] = id;
        arguments["format"] = "full";
        auto message = co_await tool_within(mcp, "gmail_get", std::move(arguments), full_read_deadline);
        if (!message) continue;
        const auto record = message_of(*message, id, std::string{}, std::string{});
        if (!record) continue;
        const auto* body = fields::text_member(record->first, "body");
        // A message without a body gets an empty text, which sets it apart from one that could not
        // be read.
        const std::string_view text = body != nullptr ? std::string_view{*body} : std::string_view{};
        bodies.texts.insert_or_assign(id, clip(text, most_kept_body_chars).text);
        // Attachments make a raw message large; their headers wait.
        if (!has_attachments(*message)) raw.push_back(id);
    }
    const auto deadline = clock.monotonic_now() + budget;
    for (const auto& id : raw) {
        const auto left = std::max(deadline - clock.monotonic_now(), std::chrono::steady_clock::duration::zero());
        // Too little time for a useful call: the remaining messages keep their texts but get no
        // heads.
        if (left < std::chrono::seconds{1}) break;
        Json arguments = Json::object();
        arguments["messageId"] = id;
        arguments["format"] = "raw";
        const std::chrono::nanoseconds within = std::min<std::chrono::nanoseconds>(left, most_raw_read);
        auto message = co_await tool_within(mcp, "gmail_get", std::move(arguments), within);
        if (!message) continue;
        const auto* got = fields::text_member(*message, "id");
        const auto* text = fields::text_member(*message, "raw");
        if (got == nullptr || *got != id || text == nullptr) continue;
        const auto block = header_block(*text);
        if (!block) continue;
        const auto list = headers(*block);
        // Repeated Cc headers are joined into one line: "Ann" and "Bob" become "Ann, Bob".
        bodies.heads.insert_or_assign(id, Heads{.cc = fmt::format("{}", fmt::join(all_of(list, "cc"), ", ")),
                                                .list = mailing_list(list)});
    }
    co_return bodies;
}

std::vector<std::string> ids_of(const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows)
        if (const auto* id = fields::text_member(row, "id")) ids.push_back(*id);
    return ids;
}

std::vector<std::string> server_bodies(const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        // Counts chosen ids, not rows looked at, so skipped rows do not use up the limit.
        if (ids.size() == most_chosen_bodies) break;
        const auto* id = fields::text_member(row, "id");
        if (id == nullptr || in_category(row)) continue;
        ids.push_back(*id);
    }
    return ids;
}

std::vector<std::string> bodies_wanted(const std::vector<Json>& rows,
                                       const std::map<std::string, Json, std::less<>>& verdicts) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        if (ids.size() == most_chosen_bodies) break;
        const auto* id = fields::text_member(row, "id");
        if (id == nullptr) continue;
        const auto verdict = verdicts.find(*id);
        if (verdict == verdicts.end()) continue;
        const auto* want = fields::member(verdict->second, "want_body");
        // Only a boolean true asks for the body; a missing verdict or the string "true" does not.
        if (want != nullptr && want->is_boolean() && want->get<bool>()) ids.push_back(*id);
    }
    return ids;
}

std::vector<std::string> all_of(const HeaderList& list, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : list) {
        // The comparison is exact, so name must be written as the list's keys are, such as "cc".
        if (key != name) continue;
        const auto trimmed = text::trim(value, text::separator_space);
        if (!trimmed.empty()) values.emplace_back(trimmed);
    }
    return values;
}

// One bad id refuses the whole list, so a caller does not act on part of it. An empty array gives
// an empty list, not an error.
std::expected<std::vector<std::string>, std::string_view> message_ids(const Json& ids) {
    if (!ids.is_array()) return std::unexpected(bad_args);
    std::vector<std::string> out;
    for (const auto& id : ids) {
        if (!id.is_string() || !gmail_id(id.get_ref<const std::string&>())) return std::unexpected(bad_args);
        out.push_back(id.get<std::string>());
    }
    return out;
}

}  // namespace corvane::agents::watch
