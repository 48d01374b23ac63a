/*
 * Describes a helper agent for deep work to Claude and Codex, and summarises the token usage a
 * response reports. Claude gets the helper as JSON from claude_meta. Codex needs two steps in
 * order: prepare_codex writes a role file and stores it in policy.artifact, then codex_config puts
 * that file's path into the broker configuration. usage_evidence stands apart and copies only
 * checked fields from the response.
 */
#include "agents/engines/workload/delegation.h"

#include <fcntl.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/accounts.h"
#include "agents/engines/readiness.h"
#include "agents/engines/toml_guarded.h"
#include "durable/file_ops.h"
#include "json/reader.h"
#include "rt/random_id.h"

namespace corvane::agents::workload {

namespace {

// Both engines register the helper under this key.
constexpr std::string_view helper_name = "corvane_deep";

std::string instructions(const Policy& policy) {
    return fmt::format(
        "Answer only the bounded question supplied by the parent. Stay within its scope and existing permissions. "
        "Do not delegate, spawn agents, change account or change models. Stop after at most {} tool/reasoning rounds "
        "and return findings, evidence, uncertainty and any unfinished work. The parent owns the final response.",
        policy.max_turns);
}

std::string description(const Policy& policy) { return fmt::format("Deep work: {}", policy.trigger); }

// toml++ keeps a table's keys sorted, so each top-level key is written as
// its own table to keep the order the role file is read in.
std::optional<std::string> role_file_text(const Policy& policy) {
    try {
        std::ostringstream out;
        out << toml::table{{"model", policy.deep.model}} << '\n';
        out << toml::table{{"model_reasoning_effort", policy.deep.effort}} << '\n';
        out << toml::table{{"developer_instructions", instructions(policy)}} << "\n\n";
        // Has to come last: in TOML a table header claims the keys after it, so a top-level key
        // written below [agents] would become part of that table.
        out << toml::table{{"agents", toml::table{{"enabled", false}}}} << '\n';
        return std::move(out).str();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A write may take only part of the bytes: if 60 of 100 are written, the loop goes on with the
// other 40. A signal that interrupts the call is retried; another error gives up.
bool write_all(durable::FileOps& ops, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto wrote = ops.write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Accepts zero and positive integers in signed or unsigned storage; negative numbers, fractions
// and strings are refused.
bool is_count(const Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// A key that is missing or not a count is left out, not set to 0, so an unreported figure is not
// mistaken for none used. A null source gives an empty object.
Json counts(const Json* source) {
    static constexpr std::string_view keys[] = {"totalTokens",       "inputTokens",       "outputTokens",
                                                "cachedInputTokens", "cachedWriteTokens", "reasoningOutputTokens"};
    Json out = Json::object();
    if (source == nullptr || !source->is_object()) return out;
    for (const auto key : keys) {
        auto found = source->find(key);
        if (found != source->end() && is_count(*found)) out[std::string{key}] = *found;
    }
    return out;
}

// Null in gives null out, so lookups can be chained without checks between them. The pointer
// refers into the given value and is valid only while that value lives unchanged.
const Json* member(const Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

}  // namespace

Json claude_meta(const Policy& policy) {
    Json helper = Json::object();
    helper["description"] = description(policy);
    helper["prompt"] = instructions(policy);
    // The helper runs on the parent's model; policy.deep.model is used only in the Codex role
    // file.
    helper["model"] = "inherit";
    helper["effort"] = policy.deep.effort;
    helper["maxTurns"] = policy.max_turns;
    // Withholds these tools from the helper, besides the ban on delegating in its prompt.
    helper["disallowedTools"] = Json::array({"Agent", "Task"});
    helper["background"] = false;
    Json agents = Json::object();
    agents[std::string{helper_name}] = std::move(helper);
    Json options = Json::object();
    options["agents"] = std::move(agents);
    Json claude = Json::object();
    claude["options"] = std::move(options);
    Json out = Json::object();
    out["claudeCode"] = std::move(claude);
    return out;
}

std::expected<void, std::string> prepare_codex(Policy& policy, const std::filesystem::path& folder) {
    return prepare_codex(policy, folder, durable::system_ops());
}

// Sets policy.artifact only after the file is written and closed, so on failure the policy keeps
// what it had before.
std::expected<void, std::string> prepare_codex(Policy& policy, const std::filesystem::path& folder,
                                               durable::FileOps& ops) {
    if (ops.create_directories(folder) != 0)
        return std::unexpected(std::string{"Could not prepare the Model type helper."});
    const auto path = folder / (rt::random_uuid() + ".toml");
    // Encoded before the file is opened, so a failure here leaves nothing on disk to remove.
    const auto text = role_file_text(policy);
    if (!text) return std::unexpected(std::string{"Could not encode the Model type helper."});
    // O_EXCL refuses a name that already exists, 0600 limits access to the owner, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ops.open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string{"Could not create the Model type helper."});
    const bool written = write_all(ops, fd, *text);
    // Closed even after a failed write, so the descriptor does not leak. A failed close counts as
    // a failed save, as some write errors only show up then.
    const bool closed = ops.close(fd) == 0;
    if (!written || !closed) {
        // Nothing holds the half-written file yet; leave no stray helper.
        ops.unlink(path);
        return std::unexpected(std::string{"Could not save the Model type helper."});
    }
    policy.artifact = std::make_shared<const Artifact>(path);
    return {};
}

// Fails unless prepare_codex has run for this policy, because the configuration names the role
// file by its path.
std::expected<std::string, std::string> codex_config(const Policy& policy, std::string_view config) {
    if (!policy.artifact) return std::unexpected(std::string{"The Model type helper was not prepared."});
    auto parsed = json::parse(config);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string{"Invalid broker configuration."});
    Json helper = Json::object();
    helper["description"] = description(policy);
    helper["config_file"] = engines::path_text(policy.artifact->path());
    // The object built here replaces any "agents" entry the configuration already had; its other
    // keys are kept.
    Json agents = Json::object();
    agents["max_concurrent_threads_per_session"] = 1;
    agents["max_depth"] = 1;
    agents[std::string{helper_name}] = std::move(helper);
    (*parsed)["agents"] = std::move(agents);
    return parsed->dump();
}

// Both checks must pass; the folder tree is not examined once the account's file refuses.
bool codex_allows(const std::filesystem::path& account_config, const std::filesystem::path& working_folder) {
    return engines::codex_file_allows(account_config) && engines::codex_tree_allows(working_folder);
}

// Reads _meta.quota from the response. Where that is missing or has another shape, the result
// keeps all its keys, with empty counts and an empty model list.
Json usage_evidence(const Json& response, engines::EngineId engine) {
    const Json* quota = member(member(&response, "_meta"), "quota");
    Json models = Json::array();
    if (const Json* usage = member(quota, "model_usage"); usage != nullptr && usage->is_array()) {
        std::size_t seen = 0;
        for (const auto& entry : *usage) {
            // Looks at no more than 64 entries, and skipped ones count too, so a long list of
            // invalid entries cannot prolong the loop.
            if (seen++ == 64) break;
            const Json* model = member(&entry, "model");
            // An entry without a valid model id is dropped whole. From the rest only the model and
            // the checked counts are copied.
            if (model == nullptr || !model->is_string() || !is_model_id(model->get_ref<const std::string&>())) continue;
            Json taken = Json::object();
            taken["model"] = *model;
            taken["token_count"] = counts(member(&entry, "token_count"));
            models.push_back(std::move(taken));
        }
    }
    Json out = Json::object();
    out["engine"] = engines::wire_name(engine);
    out["provider_snapshot"] = true;
    out["parent_token_count"] = counts(member(quota, "token_count"));
    out["provider_model_usage"] = std::move(models);
    // The parent and model figures may cover the same tokens, so the result carries its scope and
    // a warning against adding them up.
    out["model_usage_scope"] = engine == engines::EngineId::claude
                                   ? "parent, children and internal calls; overlaps parent_token_count"
                                   : "provider-reported; child inclusion unknown";
    out["child_allocation"] = "unknown";
    out["aggregation"] = "do not sum snapshots or add parent and model totals";
    return out;
}

}  // namespace corvane::agents::workload
