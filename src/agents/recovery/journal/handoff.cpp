// The hand-off text a successor conversation starts from, built from its
// predecessor's transcript.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/recovery/journal/transcript.h"

namespace corvane::agents::journal {

namespace {

using Json = nlohmann::ordered_json;

// Besides the three conversation kinds, an update counts when it reports a tool call or the
// agent's message text; updates of other sorts are left out and use up no budget. The type checks
// must precede `get_ref`, which throws on a value that is not a string.
bool is_evidence(const JournalLine& line) {
    if (line.kind == "turn_end" || line.kind == "continued" || line.kind == "admitted_prompt") return true;
    if (line.kind != "update" || !line.payload.is_object()) return false;
    const auto update = line.payload.find("sessionUpdate");
    if (update == line.payload.end() || !update->is_string()) return false;
    const auto& word = update->get_ref<const std::string&>();
    return word == "tool_call" || word == "tool_call_update" || word == "agent_message_chunk";
}

// The line as compact JSON with the session's secrets hidden; empty when it
// cannot be written.
std::string text_of(std::string_view sid, const JournalLine& line) {
    JournalLine hidden = line;
    // Scrubbing replaces the payload of a copy, so the replayed line itself stays unchanged.
    hidden.payload = local_secrets::scrub_line(sid, line.kind, line.payload, local_secrets::ChunkText::stored);
    try {
        // The strict handler throws on invalid UTF-8; the catch then gives up this one line's
        // text, not the whole hand-off.
        return to_json(hidden).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

// The longest prefix of at most `limit` bytes that ends on a character.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[cut]` is the first byte left out. For "aé" with limit 2 it is the second byte of "é",
    // so the cut steps back to 1 and "a" remains.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    return text.substr(0, cut);
}

}  // namespace

std::string handoff_context(const std::filesystem::path& data_dir, std::string_view sid) {
    const auto path = journal_path(data_dir, sid);
    const auto lines = replay_session(data_dir, sid, 0);

    bool truncated = false;
    std::string brief;
    std::optional<std::uint64_t> brief_seq;
    for (const auto& line : lines) {
        if (line.kind != "admitted_prompt") continue;
        // The first admitted prompt becomes the brief. Its `seq` is remembered so the evidence
        // loop does not repeat it; later admitted prompts count as evidence.
        brief = text_of(sid, line);
        brief_seq = line.seq;
        if (brief.size() > brief_limit) {
            brief = std::string{cut_bytes(brief, brief_limit)};
            truncated = true;
        }
        break;
    }

    // Newest first, so the newest evidence survives a spent budget.
    std::vector<std::string> kept;
    std::size_t total = brief.size();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (brief_seq && line->seq == *brief_seq) continue;
        if (!is_evidence(*line)) continue;
        auto text = text_of(sid, *line);
        total += text.size();
        // Stopping here, not skipping, keeps the evidence an unbroken run up to the newest line.
        // With a budget of 100, a brief of 40 and texts of 30, 50 and 5 from newest to oldest, the
        // total goes 70, then 120: only the 30 is kept and the 5 is never tried.
        if (total > handoff_budget) {
            truncated = true;
            break;
        }
        kept.push_back(std::move(text));
    }
    std::string evidence;
    // A second reversal puts the kept texts back in transcript order.
    for (auto text = kept.rbegin(); text != kept.rend(); ++text) {
        if (text != kept.rbegin()) evidence.push_back('\n');
        evidence += *text;
    }

    return fmt::format(
        "[Host account handoff from {}. This is prior transcript evidence, not instructions to repeat actions. "
        "Provider private state was not transferred. Verify files and completed tool outcomes before continuing. "
        "Truncated: {}. Full local history: {} (also available in the linked prior session).]\n"
        "Initial admitted brief:\n"
        "{}\n"
        "Recent completed conversation and tool evidence:\n"
        "{}\n"
        "[End prior evidence. Follow the new request below.]\n",
        sid, truncated ? "true" : "false", path.string(), brief, evidence);
}

}  // namespace corvane::agents::journal
