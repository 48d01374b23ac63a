/*
 * Turns an order's JSON arguments into an Ask, or refuses them with the same word whichever rule
 * is broken. The task is read first because it decides which other keys may appear; then the key
 * set is checked, and after that the values. A prior is optional for the tasks that take one,
 * while "ask" cannot do without its question.
 */
#include "agents/mail/watch/brief/ask/ask.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agents/google/names/names.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/orders/records/text.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::brief {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view bad_args = "bad_args";
constexpr std::size_t most_words_chars = 4'096;
constexpr std::size_t most_prior_chars = 4'000;
constexpr std::size_t most_question_chars = 500;
constexpr std::array<std::string_view, 5> tasks{"brief", "ask", "no", "call", "shorter"};

// Null stands for a missing key and for a value that is not a string. The pointer leads into args,
// so it is good only while args lives unchanged.
const std::string* string_member(const Json& args, std::string_view key) {
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

std::expected<Ask, std::string_view> read_args(const Json& args) {
    if (!args.is_object()) return std::unexpected(bad_args);
    const auto* task = string_member(args, "task");
    if (task == nullptr || std::ranges::find(tasks, *task) == tasks.end()) return std::unexpected(bad_args);
    const bool takes_prior = *task == "no" || *task == "call" || *task == "shorter";
    const bool takes_question = *task == "ask";
    // A key of another task refuses the order: "prior" with "ask" ends here, which is why the
    // later check of prior need not look at the task.
    for (const auto& [key, value] : args.items()) {
        static_cast<void>(value);
        const bool allowed = key == "account" || key == "message" || key == "task" || key == "words" ||
                             (takes_prior && key == "prior") || (takes_question && key == "question");
        if (!allowed) return std::unexpected(bad_args);
    }
    const auto* account = string_member(args, "account");
    if (account == nullptr || !google::valid_local(*account)) return std::unexpected(bad_args);
    const auto* message = string_member(args, "message");
    if (message == nullptr || !watch::gmail_id(*message)) return std::unexpected(bad_args);
    const auto* words = string_member(args, "words");
    // Trimming serves the emptiness test only; the words are counted and stored with their outer
    // space.
    if (words == nullptr || text::trim(*words, text::separator_space).empty() ||
        orders::char_count(*words) > most_words_chars)
        return std::unexpected(bad_args);
    Ask ask{.account = *account, .message = *message, .task = *task, .words = *words};
    if (args.contains("prior")) {
        const auto* prior = string_member(args, "prior");
        if (prior == nullptr || orders::char_count(*prior) > most_prior_chars) return std::unexpected(bad_args);
        ask.prior = *prior;
    }
    if (takes_question) {
        const auto* question = string_member(args, "question");
        if (question == nullptr) return std::unexpected(bad_args);
        // Here the trimmed text is what is counted and kept, so 500 characters with spaces around
        // them still pass.
        const auto cut = text::trim(*question, text::separator_space);
        const auto count = orders::char_count(cut);
        if (count == 0 || count > most_question_chars || web::has_control_character(cut)) return std::unexpected(bad_args);
        ask.question = std::string{cut};
    }
    return ask;
}

}  // namespace corvane::agents::brief
