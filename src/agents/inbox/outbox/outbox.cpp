#include "agents/inbox/outbox/outbox.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "durable/durable.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::outbox {

namespace {

constexpr std::string_view log_target = "corvane::agents::outbox";
constexpr std::string_view label = "agents/pending_replies.json";
constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

using Json = nlohmann::ordered_json;

template <typename T>
bool required(const json::ObjectReader& reader, std::string_view key) {
    return reader.required<T>(key).has_value();
}
template <typename T>
bool optional(const json::ObjectReader& reader, std::string_view key) {
    return reader.optional<T>(key).has_value();
}

bool valid_source(const json::ObjectReader& reader) {
    const auto* source = reader.has("source") ? &reader.value().at("source") : nullptr;
    if (source == nullptr || source->is_null()) return true;
    auto fields = json::ObjectReader::of(*source);
    return fields && optional<std::uint64_t>(*fields, "ownership_epoch") && required<std::string>(*fields, "origin") &&
           required<std::uint64_t>(*fields, "owner");
}

bool valid_fact(const json::ObjectReader& reader, std::string_view kind) {
    if (!reader.has("fact")) return false;
    auto fact = json::ObjectReader::of(reader.value().at("fact"));
    if (!fact) return false;
    if (kind == "context")
        return required<std::uint64_t>(*fact, "request") && required<std::uint64_t>(*fact, "turn") &&
               optional<std::string>(*fact, "attempt");
    if (!required<std::uint64_t>(*fact, "request") || !required<std::uint64_t>(*fact, "steer") ||
        !required<std::string>(*fact, "claim") || !required<std::string>(*fact, "reason"))
        return false;
    auto outcome = fact->required<std::string>("outcome");
    return outcome && (*outcome == "injected" || *outcome == "not_injected" || *outcome == "uncertain");
}

std::optional<Outbox> parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::nullopt;
    auto reader = json::ObjectReader::of(*parsed);
    if (!reader) return std::nullopt;
    auto version = reader->optional<std::uint64_t>("version");
    auto next_id = reader->optional<std::uint64_t>("next_id");
    if (!version || !next_id) return std::nullopt;
    Outbox outbox;
    outbox.next_id = next_id->value_or(0);
    // A later version is recognised by its version alone; its entries are
    // not ours to read.
    if (version->value_or(0) > 1) return outbox;
    auto entries = reader->optional<std::vector<Json>>("entries");
    if (!entries) return std::nullopt;
    for (const auto& row : entries->value_or(std::vector<Json>{})) {
        auto fields = json::ObjectReader::of(row);
        if (!fields) return std::nullopt;
        auto id = fields->required<std::uint64_t>("id");
        auto attempts = fields->optional<std::uint32_t>("attempts");
        auto queued_at = fields->optional<std::uint64_t>("queued_at");
        auto next_at = fields->optional<std::uint64_t>("next_at");
        if (!id || !attempts || !queued_at || !next_at || !fields->has("item") || !valid_item(row.at("item")))
            return std::nullopt;
        outbox.entries.push_back(Entry{.id = *id,
                                       .item = row.at("item"),
                                       .attempts = attempts->value_or(0),
                                       .queued_at = queued_at->value_or(0),
                                       .next_at = next_at->value_or(0)});
    }
    return outbox;
}

std::optional<std::uint64_t> later_version(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto version = json::ObjectReader::of(*parsed)->optional<std::uint64_t>("version");
    if (!version || version->value_or(0) <= 1) return std::nullopt;
    return **version;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > top - b ? top : a + b; }

}  // namespace

bool valid_item(const Item& item) {
    auto reader = json::ObjectReader::of(item);
    if (!reader) return false;
    auto kind = reader->required<std::string>("kind");
    if (!kind || !valid_source(*reader)) return false;
    if (*kind == "failed")
        return required<std::uint64_t>(*reader, "request") && required<std::string>(*reader, "reason") &&
               optional<std::string>(*reader, "attempt") && optional<std::int64_t>(*reader, "retry_at");
    if (!required<std::string>(*reader, "sid")) return false;
    if (*kind == "reply")
        return required<std::uint64_t>(*reader, "request") && optional<std::uint64_t>(*reader, "turn") &&
               optional<std::string>(*reader, "attempt") && optional<bool>(*reader, "context_supplied") &&
               required<std::string>(*reader, "text") && optional<std::string>(*reader, "completion_text") &&
               required<std::string>(*reader, "stop_reason") && optional<std::string>(*reader, "reason");
    if (*kind == "steering" || *kind == "context") return valid_fact(*reader, *kind);
    return false;
}

std::string serialize(const Outbox& outbox) {
    Json out = Json::object();
    out["version"] = 1;
    out["next_id"] = outbox.next_id;
    out["entries"] = Json::array();
    for (const auto& entry : outbox.entries) {
        Json row = Json::object();
        row["id"] = entry.id;
        row["item"] = entry.item;
        row["attempts"] = entry.attempts;
        row["queued_at"] = entry.queued_at;
        row["next_at"] = entry.next_at;
        out["entries"].push_back(std::move(row));
    }
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Outbox Outbox::load(const std::filesystem::path& path, durable::FileOps& ops) {
    const auto valid = [](std::string_view bytes) { return parse(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, label, valid, ops);
    Outbox outbox;
    outbox.path = path;
    outbox.file_ops = &ops;
    const bool usable = loaded.kind == durable::Loaded::Kind::good || loaded.kind == durable::Loaded::Kind::restored;
    if (usable) {
        if (auto version = later_version(loaded.bytes)) {
            log::warn(log_target, "agents: pending_replies.json is version {}; starting empty", *version);
            // Set aside, not overwritten: a later program may still read it.
            const auto aside = durable::with_suffix(path, fmt::format(".v{}", *version));
            if (ops.rename(path, aside) != 0) durable::refuse_saves(path);
            return outbox;
        }
        if (loaded.kind == durable::Loaded::Kind::good)
            if (auto written = durable::write_atomic(durable::with_suffix(path, ".bak"), loaded.bytes,
                                                     durable::Private::yes, ops);
                !written)
                log::warn(log_target, "agents/pending_replies.json backup could not be refreshed: {}",
                          written.error().text);
        if (auto parsed = parse(loaded.bytes)) {
            std::uint64_t largest = 0;
            for (const auto& entry : parsed->entries) largest = std::max(largest, entry.id);
            outbox.entries = std::move(parsed->entries);
            outbox.next_id = std::max({parsed->next_id, saturating_add(largest, 1), std::uint64_t{1}});
            outbox.loaded_cleanly = loaded.kind == durable::Loaded::Kind::good;
        }
        return outbox;
    }
    outbox.loaded_cleanly = loaded.kind == durable::Loaded::Kind::missing;
    return outbox;
}

std::expected<void, std::string> Outbox::save() const {
    if (auto written = durable::save(path, serialize(*this), durable::Private::yes, *file_ops); !written)
        return std::unexpected(fmt::format("write agents/{}: {}", path.filename().string(), written.error().text));
    return {};
}

void Outbox::saved() const {
    if (auto written = save(); !written) log::warn(log_target, "agents: outbox save failed: {}", written.error());
}

bool Outbox::holds(const Item& item) const {
    return std::ranges::any_of(entries, [&](const Entry& entry) { return entry.item == item; });
}

std::uint64_t Outbox::append(Item item, std::uint64_t now) {
    const auto id = next_id;
    entries.push_back(Entry{.id = id, .item = std::move(item), .attempts = 0, .queued_at = now, .next_at = now});
    if (next_id != top) ++next_id;
    return id;
}

std::expected<std::uint64_t, std::string> Outbox::push_checked(Item item, std::uint64_t now) {
    const auto id = append(std::move(item), now);
    if (auto written = save(); !written) return std::unexpected(std::move(written.error()));
    entries.back().in_flight = true;
    return id;
}

std::uint64_t Outbox::push_in_flight(Item item, std::uint64_t now) {
    const auto id = append(std::move(item), now);
    saved();
    entries.back().in_flight = true;
    return id;
}

std::vector<std::pair<std::uint64_t, Item>> Outbox::take_due(std::uint64_t now) {
    std::vector<std::pair<std::uint64_t, Item>> due;
    for (auto& entry : entries) {
        if (entry.in_flight || entry.next_at > now) continue;
        entry.in_flight = true;
        due.emplace_back(entry.id, entry.item);
    }
    return due;
}

void Outbox::settle(std::uint64_t id, const AttemptOutcome& outcome, std::uint64_t now) {
    const auto found = std::ranges::find(entries, id, &Entry::id);
    if (found == entries.end()) return;
    if (outcome.kind == AttemptOutcome::Kind::retry) {
        const std::uint64_t wait = std::min<std::uint64_t>(5ULL << std::min<std::uint32_t>(found->attempts, 6), max_backoff_secs);
        found->next_at = saturating_add(now, wait);
        if (found->attempts != std::numeric_limits<std::uint32_t>::max()) ++found->attempts;
        found->in_flight = false;
    } else {
        entries.erase(found);
    }
    saved();
}

std::vector<Item> Outbox::expire(std::uint64_t now) {
    const std::uint64_t cutoff = now > expiry_secs ? now - expiry_secs : 0;
    std::vector<Item> gone;
    std::erase_if(entries, [&](Entry& entry) {
        if (entry.queued_at >= cutoff || entry.item.value("kind", std::string{}) == "steering") return false;
        gone.push_back(std::move(entry.item));
        return true;
    });
    if (!gone.empty()) saved();
    return gone;
}

}  // namespace corvane::agents::outbox
