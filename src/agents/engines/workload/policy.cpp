/*
 * Reads a deep-work policy from JSON, writes it back, checks its values and judges whether the
 * installed versions can carry one. Reading and checking are separate steps: read_policy takes any
 * value of the right shape, so Policy::valid has to be asked, with the engine, before the contents
 * are relied on. The verdict function never sees a policy and compares only versions with the
 * engine's floors. Apart from the Artifact destructor, which deletes a file, the functions work on
 * their arguments alone and keep no state.
 */
#include "agents/engines/workload/policy.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "text/trim.h"
#include "updater/semver.h"
#include "web/text.h"

namespace corvane::agents::workload {

namespace {

using engines::EngineId;

std::optional<std::string> text_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// The JSON library keeps signed and unsigned integers as different kinds, so both are tested
// before the range. 255 passes; 256, -1 and the float 3.0 give none instead of being cut down to a
// byte.
std::optional<std::uint8_t> byte_of(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= 255) return static_cast<std::uint8_t>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0 && number <= 255) return static_cast<std::uint8_t>(number);
    }
    return std::nullopt;
}

// The members of an object with exactly `keys`, or of an array with one
// value per key in that order; none for any other shape.
template <std::size_t N>
std::optional<std::array<const Json*, N>> fields_of(const Json& value, const std::array<std::string_view, N>& keys) {
    // The pointers reach into `value`, so it must outlive the result and stay unchanged while they
    // are used.
    std::array<const Json*, N> out{};
    if (value.is_array()) {
        if (value.size() != N) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
        return out;
    }
    // An equal size together with every key being found rules out extra members: "model", "effort"
    // and one more key make a size of 3, which is refused for N = 2.
    if (!value.is_object() || value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        auto member = value.find(keys[i]);
        if (member == value.end()) return std::nullopt;
        out[i] = &*member;
    }
    return out;
}

// Accepts {"model": "m", "effort": "low"} and ["m", "low"] alike. The strings are not judged here,
// so an unknown effort still reads and is refused later by Policy::valid.
std::optional<Choice> read_choice(const Json& value) {
    static constexpr std::array<std::string_view, 2> keys = {"model", "effort"};
    auto fields = fields_of(value, keys);
    if (!fields) return std::nullopt;
    auto model = text_of(*(*fields)[0]);
    auto effort = text_of(*(*fields)[1]);
    if (!model || !effort) return std::nullopt;
    return Choice{std::move(*model), std::move(*effort)};
}

Json to_json(const Choice& choice) {
    Json out = Json::object();
    out["model"] = choice.model;
    out["effort"] = choice.effort;
    return out;
}

bool is_effort(std::string_view effort) { return effort == "low" || effort == "medium" || effort == "high"; }

// Counts UTF-8 characters by skipping continuation bytes, those whose top two bits are 10. "é" is
// the bytes C3 A9 and only C3 counts, giving 1. The encoding itself is not checked.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool valid_trigger(std::string_view trigger) {
    // Trimming serves only this blank test; the trigger keeps its surrounding space, which also
    // counts towards the limit below.
    if (text::trim(trigger, text::separator_space).empty()) return false;
    // The limit is in characters, not bytes: 480 two-byte letters, 960 bytes, still pass.
    if (scalar_count(trigger) > 480) return false;
    return !web::has_control_character(trigger);
}

std::string_view reason_word(Unavailable::Reason reason) {
    switch (reason) {
        case Unavailable::Reason::unknown: return "unknown";
        case Unavailable::Reason::unverified: return "unverified";
        case Unavailable::Reason::old: return "old";
    }
    // Only a value outside the enumerators gets here, as the switch returns for each of them.
    return "unknown";
}

// The first whitespace-separated word that reads as a version once its
// leading "v"s are gone.
std::optional<updater::SemVer> cli_semver(std::string_view text) {
    static constexpr std::string_view space = " \t\n\v\f\r";
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(space, at);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(space, start);
        if (end == std::string_view::npos) end = text.size();
        auto word = text.substr(start, end - start);
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        // For "tool v1.2.3 (x)", "tool" is no version and is passed over, then "v1.2.3" loses its
        // "v" and is returned as 1.2.3. Later words are not looked at.
        if (auto version = updater::parse_semver(word)) return version;
        at = end;
    }
    return std::nullopt;
}

std::string release_text(const updater::SemVer& version) {
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

// The first failing check of one component, in the order absent, other
// major, below the minimum.
std::optional<Unavailable::Reason> failing(const std::optional<updater::SemVer>& version,
                                           const engines::VersionFloor& floor) {
    if (!version) return Unavailable::Reason::unknown;
    // Majors must be equal, so a newer major is refused too. With major 1 and minimum 1.4.0, 2.0.0
    // is unverified, 1.3.9 is old and 1.4.0 passes.
    if (version->major != floor.major) return Unavailable::Reason::unverified;
    // The dereference relies on the floor's minimum being a version that parses; keep that true
    // when editing the floors.
    if (updater::compare(*version, *updater::parse_semver(floor.minimum)) < 0) return Unavailable::Reason::old;
    return std::nullopt;
}

}  // namespace

Artifact::~Artifact() {
    // The overload taking an error code reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool operator==(const Policy& a, const Policy& b) {
    // The first comparison covers one shared artifact and both absent. If just one is absent, the
    // null tests stop before either path is read, and the policies differ. Paths are compared as
    // written, without asking the file system.
    const bool same_artifact = a.artifact == b.artifact ||
                               (a.artifact && b.artifact && a.artifact->path() == b.artifact->path());
    return same_artifact && a.version == b.version && a.routine == b.routine && a.deep == b.deep &&
           a.trigger == b.trigger && a.max_turns == b.max_turns;
}

bool is_model_id(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The first character has a stricter rule than the rest: "m-1[x]" passes, "-m" and "[x]" do
    // not. The empty test above must come first, since front() needs a character.
    if (!letter_or_digit(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '[' || c == ']';
    });
}

std::optional<Policy> read_policy(const Json& value) {
    // This order is also the order of the array form, and the indices below depend on it. Moving a
    // key means moving its index as well.
    static constexpr std::array<std::string_view, 5> keys = {"version", "routine", "deep", "trigger", "max_turns"};
    auto fields = fields_of(value, keys);
    if (!fields) return std::nullopt;
    auto version = byte_of(*(*fields)[0]);
    auto routine = read_choice(*(*fields)[1]);
    auto deep = read_choice(*(*fields)[2]);
    auto trigger = text_of(*(*fields)[3]);
    auto max_turns = byte_of(*(*fields)[4]);
    if (!version || !routine || !deep || !trigger || !max_turns) return std::nullopt;
    // Any byte is accepted as version or max_turns here; version 2 reads well and fails only in
    // Policy::valid. The artifact starts empty because JSON never carries one.
    return Policy{.version = *version,
                  .routine = std::move(*routine),
                  .deep = std::move(*deep),
                  .trigger = std::move(*trigger),
                  .max_turns = *max_turns,
                  .artifact = nullptr};
}

Json to_json(const Policy& policy) {
    Json out = Json::object();
    out["version"] = policy.version;
    out["routine"] = to_json(policy.routine);
    out["deep"] = to_json(policy.deep);
    out["trigger"] = policy.trigger;
    out["max_turns"] = policy.max_turns;
    return out;
}

Json to_json(const Unavailable& unavailable) {
    Json out = Json::object();
    out["reason"] = reason_word(unavailable.reason);
    out["component"] = unavailable.component == Unavailable::Component::adapter ? "adapter" : "cli";
    // An unknown version leaves its key out rather than writing null. The ordered JSON type keeps
    // the keys in the order they are set here.
    if (unavailable.adapter) out["adapter"] = *unavailable.adapter;
    if (unavailable.cli) out["cli"] = *unavailable.cli;
    return out;
}

bool Policy::valid(EngineId engine) const {
    if (version != 1) return false;
    // 1 and 12 are both allowed; 0 and 13 are not.
    if (max_turns < 1 || max_turns > 12) return false;
    if (!valid_trigger(trigger)) return false;
    if (!is_model_id(routine.model) || !is_model_id(deep.model)) return false;
    if (!is_effort(routine.effort) || !is_effort(deep.effort)) return false;
    // Claude's helper runs on the session's model ("inherit"), so the two
    // choices may differ only in effort.
    return engine != EngineId::claude || routine.model == deep.model;
}

Verdict verdict(EngineId engine, const engines::AdapterState& adapter, std::string_view cli_version) {
    const auto& floors = engines::spec(engine).workload_floors;
    // An engine without floors has no versions to meet, so the installed ones are not even looked
    // at.
    if (!floors) return NotApplicable{};
    std::optional<updater::SemVer> adapter_version;
    // A missing adapter and one whose version does not parse both leave this empty, which becomes
    // the reason "unknown".
    if (const auto* installed = adapter.installed()) adapter_version = updater::parse_semver(installed->version);
    const auto cli = cli_semver(cli_version);

    Unavailable::Component component = Unavailable::Component::adapter;
    // The adapter is judged first and the tool only once the adapter passes, so when both are too
    // old the result names the adapter.
    auto reason = failing(adapter_version, floors->adapter);
    if (!reason) {
        component = Unavailable::Component::cli;
        reason = failing(cli, floors->cli);
    }
    if (!reason) return Supported{};
    Unavailable out;
    // Both known versions are reported, whichever component failed.
    if (adapter_version) out.adapter = release_text(*adapter_version);
    if (cli) out.cli = release_text(*cli);
    out.reason = *reason;
    out.component = component;
    return out;
}

}  // namespace corvane::agents::workload
