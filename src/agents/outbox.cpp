#include "agents/outbox.h"

#include <limits>

#include "durable/durable.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::outbox {

namespace {

constexpr std::string_view log_target = "corvane::agents::outbox";

std::optional<Outbox> parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto reader = json::ObjectReader::of(*parsed);
    auto version = reader->optional<std::uint64_t>("version");
    auto next_id = reader->optional<std::uint64_t>("next_id");
    if (!version || !next_id || version->value_or(0) > 1) return std::nullopt;
    Outbox outbox;
    outbox.next_id = next_id->value_or(0);
    auto entries = parsed->find("entries");
    if (entries == parsed->end()) return outbox;
    if (!entries->is_array()) return std::nullopt;
    for (const auto& row : *entries) {
        auto fields = json::ObjectReader::of(row);
        if (!fields) return std::nullopt;
        auto id = fields->required<std::uint64_t>("id");
        auto attempts = fields->optional<std::uint32_t>("attempts");
        auto queued_at = fields->optional<std::uint64_t>("queued_at");
        auto next_at = fields->optional<std::uint64_t>("next_at");
        if (!id || !attempts || !queued_at || !next_at || !fields->has("item") || !row.at("item").is_object())
            return std::nullopt;
        outbox.entries.push_back(Entry{.id = *id,
                                       .item = row.at("item"),
                                       .attempts = attempts->value_or(0),
                                       .queued_at = queued_at->value_or(0),
                                       .next_at = next_at->value_or(0)});
    }
    return outbox;
}

}  // namespace

std::string serialize(const Outbox& outbox) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = 1;
    out["next_id"] = outbox.next_id;
    out["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : outbox.entries) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["id"] = entry.id;
        row["item"] = entry.item;
        row["attempts"] = entry.attempts;
        row["queued_at"] = entry.queued_at;
        row["next_at"] = entry.next_at;
        out["entries"].push_back(std::move(row));
    }
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Outbox Outbox::load(const std::filesystem::path& path, durable::FileOps& ops) {
    const auto valid = [](std::string_view bytes) { return parse(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, "agents/pending_replies.json", valid, ops);
    Outbox outbox;
    bool parsed_file = false;
    if (loaded.kind == durable::Loaded::Kind::good || loaded.kind == durable::Loaded::Kind::restored)
        if (auto parsed = parse(loaded.bytes)) {
            outbox = std::move(*parsed);
            parsed_file = loaded.kind == durable::Loaded::Kind::good;
        }
    outbox.path = path;
    outbox.file_ops = &ops;
    outbox.loaded_cleanly = loaded.kind == durable::Loaded::Kind::missing || parsed_file;
    return outbox;
}

void Outbox::saved(durable::FileOps& ops) const {
    if (auto written = durable::save(path, serialize(*this), durable::Private::no, ops); !written)
        log::warn(log_target, "agents: outbox save failed: {}", written.error().text);
}

bool Outbox::holds(const Item& item) const {
    for (const auto& entry : entries)
        if (entry.item == item) return true;
    return false;
}

void Outbox::append(Item item, std::uint64_t now) {
    entries.push_back(Entry{.id = next_id, .item = std::move(item), .attempts = 0, .queued_at = now, .next_at = now});
    if (next_id != std::numeric_limits<std::uint64_t>::max()) ++next_id;
}

std::expected<std::uint64_t, std::string> Outbox::push_checked(Item item, std::uint64_t now) {
    const auto id = next_id;
    append(std::move(item), now);
    if (auto written = durable::save(path, serialize(*this), durable::Private::no, *file_ops); !written)
        return std::unexpected(std::move(written.error().text));
    return id;
}

}  // namespace corvane::agents::outbox
