#pragma once

// The secret scrubber: every known secret value (the long-lived tokens read
// or stored during the run, and the secrets every session fetched) is
// replaced by "[secret hidden]" wherever the program shows, stores or sends
// an agent's output. A value of 8 bytes or more is hidden in every
// session's output and in text of no session; a shorter one cannot be told
// from ordinary text and is hidden in its own session's output alone.
//
// The known values are one snapshot, scanned in one pass whatever their
// number. Every entry point but `Streams` is stateless, thread-safe and
// never fails: text that holds no known value comes back byte for byte.
// A session's short values collide with the words the program matches a
// message by, so where such words stand only the long values and the
// run-wide tokens are hidden: in member names, in numbers (one holding a
// value becomes a string of its text with the values hidden) and in the
// scalar values of the top-level members of a whole message (a JSON-RPC
// line, a journal line's value) named in `identifier_members`; the strings
// inside an object or an array under one are scrubbed like any other.
// A part of a message has no identifiers of its own: every string in it is
// scrubbed, however deep.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/signin/local_secrets/released/matcher.h"
#include "agents/signin/local_secrets/scrubbed.h"

namespace corvane::agents::local_secrets {

namespace released {
struct Snapshot;
}

inline constexpr std::string_view identifier_members[] = {
    "jsonrpc", "id", "method", "request", "attempt", "turn", "stop_reason", "stopReason", "sessionUpdate",
    "sessionId", "toolCallId"};

// Adds a value hidden in every session's output for the rest of the run;
// an empty value or one already known is ignored.
void hide(std::string_view value);
// A number that changes whenever the set of known values changes (a value
// added or forgotten).
[[nodiscard]] std::uint64_t known_generation();

// Keeps a session's released values while its output is still being handed
// on: a grant that ends meanwhile forgets them only when the session's last
// hold goes.
class OutputHold {
public:
    explicit OutputHold(std::string sid);
    OutputHold(OutputHold&& other) noexcept : sid_{std::exchange(other.sid_, std::nullopt)} {}
    OutputHold& operator=(OutputHold&&) = delete;
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;
    ~OutputHold();

private:
    std::optional<std::string> sid_;  // none once moved from
};

// Text of no session (an adapter's error tail, a commit subject), and text
// of a session, which also hides that session's short values. A value is
// found in the bytes, and in what the escapes of each quoted stretch read
// as, in double quotes or single (a traceback quoting JSON, a language's
// repr), read again where they make more escapes.
[[nodiscard]] std::string scrub(std::string_view text);
[[nodiscard]] std::string scrub(std::string_view sid, std::string_view text);
// A part of a message (engine JSON kept from a reply or an update: options,
// modes, capabilities, an update's `_meta`): every string inside `value`
// scrubbed in place, at any depth, and its names and numbers as above. Two
// names hidden alike would repeat a member: the later one goes.
void scrub_strings(nlohmann::ordered_json& value);
void scrub_strings(std::string_view sid, nlohmann::ordered_json& value);
// The text of a whole message (plain text when it begins with no bracket or
// quote), read in one pass whether or not it parses: in each string that
// holds a value the escapes making it up become the marker; every other
// byte (spacing, member order, numbers, other escapes) stays as it came. A
// value is looked for in what a string's escapes read as, read again where
// they make more escapes (JSON carried in a string).
[[nodiscard]] std::string scrub_json_text(std::string_view text);
[[nodiscard]] std::string scrub_json_text(std::string_view sid, std::string_view text);

// Where the text of a message or thought chunk in a journal line stands: a
// line going out live carries it as its stream (`Streams`) let it show; a
// stored line read back is scrubbed whole.
enum class ChunkText { streamed, stored };
// A copy of a journal line's value (of session `sid`, kind `kind`), a whole
// message, with every known value hidden.
[[nodiscard]] nlohmann::ordered_json scrub_line(std::string_view sid, std::string_view kind,
                                                const nlohmann::ordered_json& value, ChunkText chunk);

// The scrub state of one session's streamed answer (its message and its
// thoughts), owned by the session's event pump and fed in the engine's
// order, each chunk once. A chunk's end that may begin a value is held back
// until the stream's next chunk shows whether it does. The state outlives a
// turn's end; at one, what is held is shown: a value found in it as the
// marker and the bytes before it whole, held text that cannot be the start
// of a value whole and held text that may as the marker; a value it turns
// out to begin stays hidden when the stream goes on. Not thread-safe: one
// owner.
class Streams {
public:
    explicit Streams(std::string sid);
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    ~Streams();

    // The engine's session update, its chunk text replaced by what the
    // stream lets show now; any other update comes back as it is (the
    // sink scrubs the rest of the line).
    [[nodiscard]] nlohmann::ordered_json update(nlohmann::ordered_json update);
    // The turn ended (or the stream did): a chunk update for each stream
    // that held text, with what it shows of it, to journal before the
    // turn's end.
    [[nodiscard]] std::vector<nlohmann::ordered_json> turn_end();

private:
    struct Stream {
        Scan scan;
        std::shared_ptr<const released::Snapshot> snapshot;  // the values it was scanned with
    };
    // The current values' automaton; the stream's held text is scanned
    // again with it when the values changed since its last chunk.
    [[nodiscard]] const Matcher& matcher(Stream& stream, std::string& out);

    std::string sid_;
    Stream message_;
    Stream thought_;
};

}  // namespace corvane::agents::local_secrets
