#include "machine/identity.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity/linux.h"
#include "agents/supervisor/start_limit/start_limit.h"
#include "auth/state.h"
#include "durable/durable.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "log/log.h"
#include "machine/state.h"
#include "realtime/realtime.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::machine {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::machine";
constexpr std::size_t longest_uid = 64;

// A new id, written to the file and its backup; kept for this run only
// when either write fails.
std::string fresh_persisted(const std::filesystem::path& dir, const std::filesystem::path& path,
                            durable::FileOps& ops) {
    std::string uid = rt::random_uuid();
    std::optional<std::string> failure;
    if (ops.create_directories(dir) != 0) {
        failure = durable::IoError::from_errno(errno).text;
    } else if (auto written = durable::write_atomic(path, uid, durable::Private::no, ops); !written) {
        failure = written.error().text;
    } else if (auto backup = durable::write_atomic(durable::with_suffix(path, ".bak"), uid, durable::Private::no, ops);
               !backup) {
        failure = backup.error().text;
    }
    if (failure) log::warn(log_target, "machine: could not persist the uid file: {}", *failure);
    return uid;
}

}  // namespace

std::optional<std::string> uid_at(std::string_view bytes) {
    const std::string text = text::lossy_utf8(bytes, {.nul = text::Nul::text});
    const std::string_view trimmed = text::trim(text, text::unicode_space);
    if (trimmed.empty() || trimmed.size() > longest_uid) return std::nullopt;
    if (!std::ranges::all_of(trimmed, [](char c) { return c >= 33 && c <= 126; })) return std::nullopt;
    return std::string{trimmed};
}

std::string load_uid(const std::optional<std::filesystem::path>& data_dir, durable::FileOps& ops) {
    if (!data_dir) {
        log::warn(log_target, "machine: no app data dir ({}); using session-only uid",
                  "neither XDG_DATA_HOME nor HOME names an absolute folder");
        return rt::random_uuid();
    }
    const auto path = *data_dir / uid_file;
    const auto loaded =
        durable::load_or_restore(path, path.string(), [](std::string_view bytes) { return uid_at(bytes).has_value(); }, ops);
    switch (loaded.kind) {
        case durable::Loaded::Kind::good: {
            std::string uid = *uid_at(loaded.bytes);
            const auto backup = durable::with_suffix(path, ".bak");
            if (!ops.exists(backup)) {
                if (auto written = durable::write_atomic(backup, uid, durable::Private::no, ops); !written)
                    log::warn(log_target, "machine: could not back up the uid file: {}", written.error().text);
            }
            return uid;
        }
        case durable::Loaded::Kind::restored: return *uid_at(loaded.bytes);
        case durable::Loaded::Kind::started_empty:
            // Set aside: a new id takes its place. Not set aside: saves of the
            // file are refused for this run, so the new id stays in memory.
            if (durable::refused().contains(path)) return rt::random_uuid();
            return fresh_persisted(*data_dir, path, ops);
        case durable::Loaded::Kind::left_as_is: return rt::random_uuid();
        case durable::Loaded::Kind::missing: return fresh_persisted(*data_dir, path, ops);
    }
    return rt::random_uuid();
}

std::string os_hostname() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return "Computer";
    buffer.back() = '\0';
    const std::string name{buffer.data()};
    if (!text::valid_utf8(name) || text::trim(name, text::unicode_space).empty()) return "Computer";
    return name;
}

Json register_info(std::string_view app_version) {
    const unsigned threads = std::thread::hardware_concurrency();
    Json info = Json::object();
    info["hostname"] = os_hostname();
    info["app_version"] = app_version;
    info["energy_check"] = 1;
    info["steering"] = 1;
    info["queue_message_edits"] = 1;
    info["agent_sleep"] = 1;
    info["agent_restart"] = 1;
    info["ai_declared"] = 1;
    info["workers"] = 1;
    info["agents_max"] = 128;
    info["session_inventory"] = 1;
    info["personal_jobs"] = 1;
    info["agent_park_clear"] = 1;
    info["start_limit"] =
        agents::supervisor::start_limit(threads == 0 ? std::nullopt : std::optional<unsigned>{threads});
    info["agent_orders"] = 1;
    return info;
}

Json register_body(std::string_view machine_uid, std::string_view app_version) {
    Json body = Json::object();
    body["uid"] = machine_uid;
    body["platform"] = "linux";
    body["info"] = register_info(app_version);
    return body;
}

std::expected<std::string, std::string> bearer(framework::App& app) {
    const auto* auth = app.try_state<auth::AuthState>();
    auto token = auth != nullptr ? auth->current_token() : std::nullopt;
    if (!token) return std::unexpected(std::string{"no session"});
    return std::move(*token);
}

std::expected<void, std::string> init(framework::App& app, InitParams params) {
    auto& ops = params.file_ops != nullptr ? *params.file_ops : durable::system_ops();
    std::string uid = load_uid(params.data_dir, ops);
    auto client = shared_client(app.state<rt::Runtime>());
    if (!client) return std::unexpected(net::to_message(client.error()));
    app.manage<MachineState>(MachineDeps{.machine_uid = std::move(uid),
                                         .name = os_hostname(),
                                         .app_version = std::move(params.app_version),
                                         .client = std::move(*client),
                                         .clock = params.clock,
                                         .link = [&app] { return realtime::link(app); },
                                         .owners = std::move(params.owners)});
    app.manage<activity::linux::Probe>();
    app.manage<headless::managed::ManagedGroups>();
    return {};
}

}  // namespace corvane::machine
