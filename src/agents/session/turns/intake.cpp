// Prompt intake: the one way an input enters a live session, the paced
// re-drive of a waiting queue, and the content blocks of a prompt.

#include <uuid/uuid.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"
#include "text/utf8.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

// The bound is inclusive: a file of exactly 65,536 bytes can be embedded, one of 65,537 cannot.
constexpr std::uintmax_t embed_limit = 65'536;

std::string random_input_id() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // The text form of a UUID has 36 characters, and the last place is for the terminating nul.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return text;
}

// A file URI with the path percent-encoded: "#", "?", "%" and spaces in a
// file name would otherwise name another file.
std::string file_uri(const std::filesystem::path& path) {
    static constexpr auto path_chars = boost::urls::pchars + '/';
    return "file://" + boost::urls::encode(path.native(), path_chars);
}

// The whole file when it is a regular file small enough to embed and its
// content is UTF-8 text.
std::optional<std::string> embeddable_text(const std::filesystem::path& path) {
    // With an error code the file system calls report a missing or unreadable path here instead of
    // throwing, and the caller falls back to a link.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > embed_limit) return std::nullopt;
    std::ifstream file{path, std::ios::binary};
    if (!file) return std::nullopt;
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    // One byte past the limit tells a file that grew since the size check.
    char chunk[8192];
    // The last read usually comes up short and fails, yet still leaves bytes to append. Without
    // the gcount test the tail of the file would be lost.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(file.gcount()));
        // Checked after each chunk, so a file that keeps growing costs at most one chunk beyond
        // the limit in memory.
        if (text.size() > embed_limit) return std::nullopt;
    }
    // Reaching the end also sets the fail bit, so only the bad bit tells a read error from a
    // normal end.
    if (file.bad()) return std::nullopt;
    if (!text::valid_utf8(text, {.nul = text::Nul::text})) return std::nullopt;
    return text;
}

// Fits only the codes with a fixed text: ended and not_accepted would get an empty message, so
// prompt_from builds those refusals itself.
std::unexpected<PromptRefusal> refused(PromptRefused code) {
    return std::unexpected(PromptRefusal{code, std::string{to_message(code)}});
}

}  // namespace

std::string_view to_message(PromptRefused code) {
    switch (code) {
        case PromptRefused::preparing: return "The replacement is still preparing.";
        case PromptRefused::draining: return "session is draining";
        case PromptRefused::quitting:
            return "My Corvane is quitting once the working agents finish. Cancel the quit to send this.";
        case PromptRefused::reserved_for_steering: return "request is reserved for steering";
        case PromptRefused::continuation_queued: return "recovery continuation was already queued on this session";
        case PromptRefused::not_running: return "session is not running";
        case PromptRefused::no_agent_session: return "session has no agent session yet";
        case PromptRefused::ended:
        case PromptRefused::not_accepted: break;  // worded where they arise
    }
    return {};
}

// Decides under the session lock, then journals and sends with the lock released. Success means
// the input was taken or was already known, not that its turn has run.
std::expected<void, PromptRefusal> Session::prompt_from(const std::shared_ptr<Session>& session, Json content,
                                                        TurnOrigin origin) {
    enum class Outcome { known, queued, direct };
    const auto& sink = session->sink;
    const auto* request = origin.request();
    auto taken = session->inner.with([&](Inner& in) -> std::expected<Outcome, PromptRefusal> {
        if (is_final(in.state))
            return std::unexpected(
                PromptRefusal{PromptRefused::ended, "session is " + std::string{wire_word(in.state)}});
        if (!sink->work_enabled()) return refused(PromptRefused::preparing);
        if (in.draining) return refused(PromptRefused::draining);
        const bool held = sink->turns_held();
        // While turns are held, an input that comes from a request passes here and is queued
        // below; the others are refused.
        if (held && request == nullptr) return refused(PromptRefused::quitting);
        if (request != nullptr && in.steering_holds.contains(request->request))
            return refused(PromptRefused::reserved_for_steering);
        // The token stays even when a later step refuses the input.
        if (request != nullptr && request->recovery && !in.recovery_tokens.insert(request->recovery->token).second)
            return refused(PromptRefused::continuation_queued);

        // Stands before the connection checks, so repeating an owner input the session already
        // holds succeeds even with no agent connected.
        if (origin.owner_input() != nullptr && in.holds(origin)) return Outcome::known;

        const bool hold = in.queue_hold;
        // A deferred head of the queue forces a new input to queue as well, so it cannot start
        // directly ahead of the one being retried.
        const auto pinned = in.admission_deferred_since && !in.queue.empty() ? HeadPinned::yes : HeadPinned::no;
        const bool queue = pinned == HeadPinned::yes || hold || in.busy || held;
        // A direct start needs the connection before the input is recorded:
        // a refusal after recording would leave it known but never run.
        if (!queue && !in.acp) return refused(PromptRefused::not_running);
        if (!queue && !in.acp_session_id) return refused(PromptRefused::no_agent_session);

        // An error refuses the input, false means it was recorded before and must not run twice,
        // and true lets it go on. Still under the lock, so the checks above hold when the input is
        // recorded.
        auto accepted = sink->accept_input(session->sid, content, origin);
        if (!accepted) return std::unexpected(PromptRefusal{PromptRefused::not_accepted, std::move(accepted.error())});
        if (!*accepted) return Outcome::known;

        // Lifting the hold does not change the choice already made in `queue`: on an idle, held
        // session the continuation is still queued, and the retry_paced call below can then start
        // it.
        if (hold && is_recovery_continuation(origin)) in.queue_hold = false;
        if (queue) {
            enqueue(in, QueuedInput{.content = content, .origin = origin}, pinned);
            return Outcome::queued;
        }
        // Claimed before the lock is released, so a concurrent prompt queues and retry_paced backs
        // off until this turn is done.
        in.busy = true;
        in.dispatching = origin;
        in.dispatch_flag = true;
        return Outcome::direct;
    });
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == Outcome::known) return {};

    const bool queued = *taken == Outcome::queued;
    Json payload = Json::object();
    // Copied, because a direct start still needs the content for send_turn.
    payload["blocks"] = content;
    payload["queued"] = queued;
    payload["origin"] = journal_form(origin);
    session->journal("prompt", std::move(payload));

    if (queued)
        retry_paced(session, true);
    else
        send_turn(session, std::move(content), std::move(origin));
    return {};
}

std::expected<void, PromptRefusal> Session::prompt(const std::shared_ptr<Session>& session, Json content) {
    // Each call makes a new id, so the same text sent twice counts as two inputs.
    return prompt_from(session, std::move(content), TurnOrigin{TurnOrigin::OwnerInput{random_input_id()}});
}

// Starts at most one waiting input per call, so the queue drains only through repeated calls.
// Pending permissions are refreshed first, even when no input can start.
void Session::retry_paced(const std::shared_ptr<Session>& session, bool restart_refreshes) {
    // The ids are copied out so that begin_permission_refresh runs without this lock and cannot
    // disturb the iteration.
    const auto open = session->inner.with([](const Inner& in) {
        std::vector<std::string> ids;
        for (const auto& [id, permission] : in.pending_permissions) ids.push_back(id);
        return ids;
    });
    for (const auto& id : open) begin_permission_refresh(session, id, true, restart_refreshes);
    const auto now = session->clock->monotonic_now();
    const auto& sink = session->sink;
    auto next = session->inner.with([&](Inner& in) -> std::optional<QueuedInput> {
        // All the gates come before next_runnable, so a closed one leaves the queue untouched.
        if (is_final(in.state) || in.busy || in.draining || in.queue_hold) return std::nullopt;
        if (sink->turns_held() || !sink->work_enabled()) return std::nullopt;
        if (!in.acp || !in.acp_session_id) return std::nullopt;
        // A retry time equal to now is due: with a retry at 500, a call at 499 stops and one at
        // 500 goes on.
        if (in.admission_retry_at && *in.admission_retry_at > now) return std::nullopt;
        auto input = next_runnable(in, now);
        if (!input) return std::nullopt;
        in.busy = true;
        in.dispatching = input->origin;
        in.dispatch_flag = true;
        return input;
    });
    if (next) send_turn(session, std::move(next->content), std::move(next->origin));
}

Json Session::prompt_blocks(std::string_view text, const std::vector<std::filesystem::path>& paths) const {
    // Only the flag is read under the lock; the file reads below may be slow and run without it.
    const bool embedded = inner.with([](const Inner& in) { return in.embedded_context; });
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "text"}, {"text", text}});
    for (const auto& path : paths) {
        const auto last = path.filename();
        // A path ending in a slash has no file name, so the whole path serves. Invalid bytes are
        // replaced because the JSON library throws on them when it serialises.
        const auto name = text::lossy_utf8(last.empty() ? path.native() : last.native(), {.nul = text::Nul::text});
        auto uri = file_uri(path);
        if (embedded) {
            if (auto contents = embeddable_text(path)) {
                blocks.push_back(Json{{"type", "resource"},
                                      {"resource", {{"uri", std::move(uri)}, {"text", std::move(*contents)}}}});
                continue;
            }
        }
        // Reached for directories, large files and non-text content too. The URI is still intact
        // here, since the embedding branch moves it only when it then continues.
        blocks.push_back(Json{{"type", "resource_link"}, {"name", name}, {"uri", std::move(uri)}});
    }
    return blocks;
}

}  // namespace corvane::agents::session
