#include "agents/google/helper_writes/actions_ledger.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/fields.h"
#include "json/reader.h"

namespace corvane::agents::helper_writes {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view running_word = "running";
constexpr std::string_view answered_word = "answered";

// A stamp is any JSON integer; one past the i64 range wraps, as the file
// has always been read.
std::expected<std::int64_t, json::Error> read_at(const Json& value) {
    if (!value.is_number_integer()) return std::unexpected(json::invalid_type(value, "i64"));
    return value.get<std::int64_t>();
}
Json at_json(std::int64_t at) { return at; }

// The entry's state and answer follow these members: "running", or
// "answered" with the answer object, which is kept and written back as its
// compact bytes.
constexpr json::Fields entry_fields{
    json::unsigned_number_field<&LedgerEntry::id>("id"),
    json::field<&LedgerEntry::origin>("origin"),
    json::unsigned_number_field<&LedgerEntry::owner>("owner"),
    json::value_field<&LedgerEntry::at, read_at, at_json>("at"),
};

std::optional<LedgerEntry> entry_of(const Json& value) {
    auto entry = entry_fields.read<LedgerEntry>(value, "struct LedgerEntry");
    if (!entry) return std::nullopt;
    const auto state = value.find("state");
    if (state == value.end() || !state->is_string()) return std::nullopt;
    if (*state == running_word) return std::move(*entry);
    const auto answer = value.find("answer");
    if (*state != answered_word || answer == value.end() || !answer->is_object()) return std::nullopt;
    entry->answer = answer->dump();
    return std::move(*entry);
}

}  // namespace

std::optional<Ledger> Ledger::parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto version = parsed->find("version");
    const auto actions = parsed->find("actions");
    if (version == parsed->end() || *version != 1 || actions == parsed->end() || !actions->is_array())
        return std::nullopt;
    Ledger ledger;
    for (const auto& element : *actions) {
        auto entry = entry_of(element);
        if (!entry) return std::nullopt;
        ledger.entries_.push_back(std::move(*entry));
    }
    return ledger;
}

std::string Ledger::to_bytes() const {
    // Each answer is kept as compact JSON already, so it is spliced in as it
    // is rather than parsed again for every save.
    std::string out = R"({"version":1,"actions":[)";
    bool first = true;
    for (const auto& entry : entries_) {
        if (!first) out += ',';
        first = false;
        auto members = entry_fields.write(entry).dump();
        members.pop_back();  // the closing brace: state and answer follow
        out += members;
        if (entry.answer) {
            out += R"(,"state":"answered","answer":)";
            out += *entry.answer;
        } else {
            out += R"(,"state":"running")";
        }
        out += '}';
    }
    out += "]}";
    return out;
}

const LedgerEntry* Ledger::find(std::uint64_t id, std::string_view origin, std::uint64_t owner) const {
    const auto found = std::ranges::find_if(entries_, [&](const LedgerEntry& entry) {
        return entry.id == id && entry.owner == owner && entry.origin == origin;
    });
    return found == entries_.end() ? nullptr : &*found;
}

LedgerEntry& Ledger::entry(std::uint64_t id, std::string_view origin, std::uint64_t owner) {
    // A change moves the entry to the back, so the order stays the order of
    // the last changes and pruning drops the stalest.
    LedgerEntry kept{.id = id, .origin = std::string{origin}, .owner = owner};
    if (const auto* found = find(id, origin, owner)) {
        const auto at = entries_.begin() + (found - entries_.data());
        kept = std::move(*at);
        entries_.erase(at);
    }
    return entries_.emplace_back(std::move(kept));
}

void Ledger::mark_running(std::uint64_t id, std::string_view origin, std::uint64_t owner, std::int64_t now) {
    auto& marked = entry(id, origin, owner);
    marked.at = now;
    marked.answer.reset();
}

void Ledger::set_answer(std::uint64_t id, std::string_view origin, std::uint64_t owner, std::int64_t now,
                        std::string answer) {
    auto& answered = entry(id, origin, owner);
    answered.at = now;
    answered.answer = std::move(answer);
}

void Ledger::prune(std::int64_t now) {
    const auto oldest = now - static_cast<std::int64_t>(ledger_keep.count());
    std::erase_if(entries_, [&](const LedgerEntry& entry) { return entry.at < oldest; });
    if (entries_.size() > ledger_most)
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - ledger_most));
}

std::filesystem::path ledger_file(const std::filesystem::path& data_dir) {
    return data_dir / "google" / "actions.json";
}

std::optional<Ledger> read_ledger(const std::filesystem::path& path, durable::FileOps& ops) {
    auto bytes = durable::read(path, ops);
    if (!bytes) {
        if (bytes.error().kind == durable::ErrorKind::not_found) return Ledger{};
        return std::nullopt;
    }
    return Ledger::parse(*bytes);
}

std::expected<void, durable::IoError> save_ledger(const std::filesystem::path& path, Ledger& ledger,
                                                  std::int64_t now, durable::FileOps& ops) {
    ledger.prune(now);
    return durable::save(path, ledger.to_bytes(), durable::Private::yes, ops);
}

}  // namespace corvane::agents::helper_writes
