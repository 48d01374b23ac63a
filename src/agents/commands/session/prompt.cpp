/*
 * Passes the owner's prompt or permission answer to a live session and replies with its decorated
 * summary. A prompt goes to the refresh successor if there is one, and its attachments and
 * identity are checked before prompt_from hands the turn over. A permission answer stays with the
 * named session. Both replies pass the fence last, so a refusal there can follow input that the
 * session has already taken.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/commands/session/frame.h"
#include "agents/commands/session/session_commands.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/random_id.h"
#include "text/case.h"

namespace corvane::agents::commands {

namespace {

// The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
// Empty text would pass, so the caller checks the length first.
bool all_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Only a path that names an existing regular file (links followed) may be
// sent; a relative path is refused too, since it would resolve against this
// program's own working folder rather than anything the person chose.
bool is_attachable(const std::string& path) {
    const std::filesystem::path named{path};
    if (!named.is_absolute()) return false;
    // With an error code the test does not throw; a missing file or an unreadable folder simply
    // gives false.
    std::error_code error;
    return std::filesystem::is_regular_file(named, error);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    // One wrapper at most is removed: after the nine characters of the URN prefix, braces are no
    // longer accepted. The 32-digit form may stand inside either wrapper.
    if (text::starts_with_ignoring_case(text, "urn:uuid:", text::Fold::c_locale)) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        // Braced text of 38 characters leaves the 36 of the hyphenated form. The size test above
        // comes first because front() and back() are undefined on an empty view.
        text = text.substr(1, text.size() - 2);
    }
    if (text.size() == 32) return all_hex(text);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses both a missing dash and a misplaced one: index 8 must hold a dash and index 9
        // must not. The four places give groups of 8, 4, 4, 4 and 12 digits.
        if (dash_place != (text[i] == '-')) return false;
        if (!dash_place && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

std::expected<session::SessionSummary, std::string> agent_session_prompt(
    framework::App& app, const std::string& sid, const std::string& text,
    const std::optional<std::vector<Attachment>>& attachments, const std::optional<std::string>& input_id) {
    auto target = command_target(app, sid);
    if (!target) return std::unexpected(std::move(target.error()));

    std::vector<std::filesystem::path> paths;
    for (const auto& attachment : attachments.value_or(std::vector<Attachment>{})) {
        // One bad path refuses the whole prompt, so the session never gets the text with only some
        // of its attachments.
        if (!is_attachable(attachment.path))
            return std::unexpected(fmt::format("attachment {} is not a file", attachment.path.string()));
        paths.emplace_back(attachment.path);
    }
    auto blocks = target->live->prompt_blocks(text, paths);

    // The page's identity travels as sent, so a repeat it sends matches.
    std::string identity = input_id ? *input_id : rt::random_uuid();
    // The check only judges the form; the text is not normalised, so the same UUID with and
    // without braces stays two different strings.
    if (!is_uuid_text(identity)) return std::unexpected(std::string{invalid_input_id});
    const session::TurnOrigin origin{session::TurnOrigin::OwnerInput{std::move(identity)}};
    if (auto taken = session::Session::prompt_from(target->live, std::move(blocks), origin); !taken)
        return std::unexpected(std::move(taken.error().message));

    return command_response(app, target->context, decorated(app, *target->live));
}

std::expected<session::SessionSummary, std::string> agent_session_permission(framework::App& app,
                                                                             const std::string& sid,
                                                                             const std::string& request_id,
                                                                             const std::string& option_id) {
    auto live = session(app, sid);
    if (!live) return std::unexpected(std::move(live.error()));
    // Taken before the answer is given, so a person whose sign-in no longer fits is refused while
    // the request is still unanswered by this call.
    auto context = command_context(app, (*live)->summary());
    if (!context) return std::unexpected(std::move(context.error()));
    if (auto answered = (*live)->answer_permission(request_id, option_id); !answered)
        return std::unexpected(std::move(answered.error()));
    return command_response(app, *context, decorated(app, **live));
}

}  // namespace corvane::agents::commands
