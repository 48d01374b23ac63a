#include "agents/mail/watch/workers.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/runtime/fields/json_fields.h"
#include "log/log.h"

namespace corvane::agents::watch {

namespace {

constexpr std::string_view watching_log = "agents::watch";

struct KeptCounts {
    std::size_t dropped = 0;
    std::size_t expired = 0;
    std::size_t released = 0;
};

KeptCounts apply_update(Record& record, const std::optional<std::int64_t>& cursor, const std::vector<std::string>& ids,
            const std::vector<Json>& rows, std::int64_t now, bool release) {
    KeptCounts kept;
    if (cursor) record.remember(ids, *cursor);
    kept.dropped = record.hold(rows, now);
    kept.expired = record.expire(now);
    if (release)
        for (auto& entry : record.pending)
            if (entry.next_at > now) {
                entry.next_at = now;
                ++kept.released;
            }
    return kept;
}

// What keeping found on the disk, told once the record lock is released.
struct KeepTrouble {
    bool set_aside = false;
    std::optional<std::string> unsaved{};  // the error when nothing changed
};

// What the update goes onto, or none when the file could be neither read
// nor trusted to be replaced.
std::optional<Record> keep_base(const std::filesystem::path& path, const Record& cached, durable::FileOps& ops,
                              KeepTrouble& trouble) {
    auto read = Record::read(path, ops);
    if (read) return std::move(*read);
    switch (read.error().kind) {
        case RecordReadError::Kind::missing:
            return Record{};
        case RecordReadError::Kind::unparsable: {
            if (ops.rename(path, durable::with_suffix(path, ".unreadable")) != 0) break;
            trouble.set_aside = true;
            // The last record saved here holds what the drain settled since.
            const auto& written = record_lock().written;
            const auto found = written.find(path);
            return found != written.end() ? found->second : cached;
        }
        case RecordReadError::Kind::io:
            break;
    }
    trouble.unsaved = std::move(read.error().text);
    return std::nullopt;
}

}  // namespace

Watching Watching::load(const std::filesystem::path& data_dir, std::string_view account, durable::FileOps& ops) {
    Watching watching;
    watching.path = google::watch_file(data_dir, account);
    if (watching.path)
        if (auto record = Record::read(*watching.path, ops)) watching.record = std::move(*record);
    watching.ops = &ops;
    return watching;
}

void Watching::apply(const Json* settings) {
    if (settings == nullptr) return;
    if (const auto* value = fields::member(*settings, "on"); value != nullptr && value->is_boolean())
        on = value->get<bool>();
    const auto* shown = fields::member(*settings, "snippets");
    snippets = shown != nullptr && shown->is_boolean() && shown->get<bool>();
    const bool sorted_there = triage && triage->server;
    triage = triage_of(settings);
    if (!sort_now) sort_now = triage && triage->server && !sorted_there;
}

void Watching::keep(std::string_view account, std::optional<std::int64_t> cursor, const std::vector<std::string>& ids,
                    const std::vector<Json>& rows, std::int64_t now) {
    if (!cursor && record.pending.empty() && rows.empty()) {
        sort_now = false;
        return;
    }
    const bool release = sort_now;
    KeptCounts kept;
    KeepTrouble trouble;
    if (!path) {
        kept = apply_update(record, cursor, ids, rows, now, release);
    } else {
        auto& files = ops != nullptr ? *ops : durable::system_ops();
        auto& lock = record_lock();
        std::unique_lock held{lock.mutex};
        if (stop && stop->load()) return;
        if (auto base = keep_base(*path, record, files, trouble)) {
            kept = apply_update(*base, cursor, ids, rows, now, release);
            if (auto saved = base->save(*path, files); !saved) {
                trouble.unsaved = std::move(saved.error().text);
            } else {
                lock.written.insert_or_assign(*path, *base);
                record = std::move(*base);
            }
        }
        held.unlock();
        if (trouble.set_aside)
            log::warn(watching_log, "google watch: the watch record of account {} was unreadable; it was set aside as "
                                    "{}.json.unreadable", account, account);
        if (trouble.unsaved) {
            log::warn(watching_log, "google watch: the watch record could not be saved: {}", *trouble.unsaved);
            return;
        }
    }
    sort_now = false;
    if (kept.dropped > 0)
        log::warn(watching_log, "google watch: account {} held more than {} unsorted messages; the oldest {} were dropped",
                  account, most_held, kept.dropped);
    if (kept.expired > 0)
        log::warn(watching_log, "google watch: account {} dropped {} message(s) still unsorted after 3 days", account,
                  kept.expired);
    if (release)
        log::info(watching_log, "google watch: Corvane sorts account {}'s mail now; {} held message(s) go to it without "
                                "waiting", account, kept.released);
}

}  // namespace corvane::agents::watch
