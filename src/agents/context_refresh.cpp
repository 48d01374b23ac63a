#include "agents/context_refresh.h"

#include "agents/journal.h"
#include "durable/durable.h"
#include "json/reader.h"

namespace corvane::agents::refresh_store {

std::vector<outbox::Item> Store::pending_replies() const {
    std::vector<outbox::Item> items;
    auto inputs = data_.find("inputs");
    if (inputs == data_.end() || !inputs->is_array()) return items;
    for (const auto& input : *inputs) {
        if (!input.is_object()) continue;
        auto state = input.find("state");
        auto reply = input.find("reply");
        if (state == input.end() || *state != "awaiting_reply" || reply == input.end() || !reply->is_object())
            continue;
        outbox::Item item = outbox::Item::object();
        item["kind"] = "reply";
        item["sid"] = input.value("sid", "");
        item["source"] = input.contains("source") ? input.at("source") : Json(nullptr);
        for (const auto& [key, value] : reply->items()) item[key] = value;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace corvane::agents::refresh_store

namespace corvane::agents::context_refresh {

std::unique_ptr<RefreshState> RefreshState::load(const std::filesystem::path& path) {
    auto state = std::make_unique<RefreshState>();
    const auto valid = [](std::string_view bytes) {
        auto parsed = json::parse(bytes);
        return parsed && parsed->is_object();
    };
    auto loaded = durable::load_or_restore(path, "agents/context_refresh.json", valid);
    if (loaded.kind == durable::Loaded::Kind::good || loaded.kind == durable::Loaded::Kind::restored)
        if (auto parsed = json::parse(loaded.bytes)) state->store_ = refresh_store::Store{std::move(*parsed)};
    return state;
}

std::vector<std::shared_ptr<session::Session>> RefreshState::successors() const {
    std::lock_guard lock{successors_mutex_};
    std::vector<std::shared_ptr<session::Session>> out;
    for (const auto& [sid, session] : successors_) out.push_back(session);
    return out;
}

void recover_lost(RefreshState& state, const journal::Index& index) {
    static_cast<void>(state);
    static_cast<void>(index);
}

std::set<std::string> live_sessions(const journal::Index& index) {
    std::set<std::string> live;
    for (const auto& entry : index.sessions)
        if (entry.state != "exited" && entry.state != "failed") live.insert(entry.sid);
    return live;
}

std::map<std::string, nlohmann::ordered_json> snapshot_rows(const refresh_store::Store& store) {
    static_cast<void>(store);
    return {};
}

std::optional<nlohmann::ordered_json> snapshot(RefreshState& state, const std::string& sid) {
    return state.with_store([&](const refresh_store::Store& store) -> std::optional<nlohmann::ordered_json> {
        auto rows = snapshot_rows(store);
        auto found = rows.find(sid);
        if (found == rows.end()) return std::nullopt;
        return found->second;
    });
}

}  // namespace corvane::agents::context_refresh
