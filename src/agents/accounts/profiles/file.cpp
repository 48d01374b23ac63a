// JSON forms of the keys and records, and the registry file.

#include <fmt/format.h>

#include "agents/accounts/profiles/profiles.h"
#include "durable/durable.h"
#include "json/reader.h"

namespace corvane::agents::profiles {

namespace {

using json::Value;
// Every reader below returns either the value or a plain message, so callers can pass an error up
// unchanged.
template <typename T>
using Read = std::expected<T, std::string>;

// Adds the five key fields to an object the caller has started. A bare key and a whole binding
// thus write the same names, which key_from reads back.
Value key_fields(Value out, const BindingKey& key) {
    out["ownership_epoch"] = key.ownership_epoch;
    out["origin"] = key.origin;
    out["owner"] = key.owner;
    out["group"] = key.group;
    out["agent"] = key.agent;
    return out;
}

Value to_json(const FallbackAccount& backup) {
    Value out = Value::object();
    // The stored text is parsed so that it goes out as JSON and not as a quoted string. It must be
    // valid JSON, since parse throws on anything else.
    if (backup.follow) out["follow"] = Value::parse(*backup.follow);
    out["engine"] = backup.engine;
    out["profile"] = backup.profile;
    // Unset options are left out instead of being written as null, and fallback_from reads a
    // missing member as unset.
    if (backup.model) out["model"] = *backup.model;
    if (backup.effort) out["effort"] = *backup.effort;
    return out;
}

Value to_json(const std::vector<FallbackAccount>& list) {
    Value out = Value::array();
    for (const auto& backup : list) out.push_back(to_json(backup));
    return out;
}

Value to_json(const AgentBinding& binding) {
    Value out = Value::object();
    // Unlike the optional fields of a fallback, this member is always written, as null when there
    // is no list.
    out["capacity_models"] = binding.capacity_models ? Value(*binding.capacity_models) : Value(nullptr);
    out = key_fields(std::move(out), binding.key());
    out["engine"] = binding.engine;
    out["profile"] = binding.profile;
    out["fallbacks"] = to_json(binding.fallbacks);
    return out;
}

// A workspace list has no epoch or agent, so it writes its three identity fields itself instead of
// using key_fields.
Value to_json(const WorkspaceAccounts& list) {
    Value out = Value::object();
    out["origin"] = list.origin;
    out["owner"] = list.owner;
    out["group"] = list.group;
    out["accounts"] = to_json(list.accounts);
    return out;
}

Value to_json(const SignIn& sign_in) {
    Value out = Value::object();
    // sign_in_from uses the same word table, so a change to it affects both writing and reading.
    out["kind"] = sign_in.kind.word(sign_in_kind_words);
    if (sign_in.created) out["created"] = *sign_in.created;
    if (sign_in.expires_at) out["expires_at"] = *sign_in.expires_at;
    if (sign_in.witnessed_at) out["witnessed_at"] = *sign_in.witnessed_at;
    return out;
}

Value to_json(const Profile& profile) {
    Value out = Value::object();
    out["id"] = profile.id;
    out["label"] = profile.label;
    // A folder path may hold bytes that are not UTF-8. Building the object accepts them; the
    // trouble shows up only when it is dumped, and the two callers that dump profiles handle it
    // differently.
    out["config_dir"] = profile.config_dir.string();
    out["created"] = profile.created;
    out["last_used"] = profile.last_used;
    out["adopted"] = profile.adopted;
    if (profile.sign_in) out["sign_in"] = to_json(*profile.sign_in);
    return out;
}

template <typename T>
Read<T> field(const json::ObjectReader& reader, std::string_view key) {
    auto value = reader.required<T>(key);
    if (!value) return std::unexpected(value.error().message);
    return std::move(*value);
}

// The result has two layers: the outer one reports a failed read, the inner one says whether there
// was a value. Check the outer one before looking at the inner.
template <typename T>
Read<std::optional<T>> optional_field(const json::ObjectReader& reader, std::string_view key) {
    auto value = reader.optional<T>(key);
    if (!value) return std::unexpected(value.error().message);
    return std::move(*value);
}

Read<json::ObjectReader> object_of(const Value& value, std::string_view expecting) {
    auto reader = json::ObjectReader::of(value, expecting);
    if (!reader) return std::unexpected(reader.error().message);
    return *reader;
}

// The key's fields among a record's keys: unknown keys are ignored.
Read<BindingKey> key_from(const json::ObjectReader& reader) {
    BindingKey key;
    // The epoch alone may be missing and then counts as 0. The other four fields are required, and
    // the first one that fails decides the message.
    auto epoch = optional_field<std::uint64_t>(reader, "ownership_epoch");
    if (!epoch) return std::unexpected(epoch.error());
    key.ownership_epoch = epoch->value_or(0);
    auto origin = field<std::string>(reader, "origin");
    if (!origin) return std::unexpected(origin.error());
    auto owner = field<std::uint64_t>(reader, "owner");
    if (!owner) return std::unexpected(owner.error());
    auto group = field<std::uint64_t>(reader, "group");
    if (!group) return std::unexpected(group.error());
    auto agent = field<std::uint64_t>(reader, "agent");
    if (!agent) return std::unexpected(agent.error());
    key.origin = std::move(*origin);
    key.owner = *owner;
    key.group = *group;
    key.agent = *agent;
    return key;
}

// Accepts a key in two shapes: an object with named fields, or an array in the order epoch,
// origin, owner, group, agent, such as [2, "x", 7, 3, 9].
Read<BindingKey> key_from_value(const Value& value) {
    if (value.is_array()) {
        // The length is checked before any indexing, because the reads below use fixed positions.
        // In this shape the epoch cannot be left out.
        if (value.size() != 5)
            return std::unexpected(fmt::format("invalid length {}, expected struct BindingKey with 5 elements",
                                               value.size()));
        BindingKey key;
        auto epoch = json::read<std::uint64_t>(value[0]);
        auto origin = json::read<std::string>(value[1]);
        auto owner = json::read<std::uint64_t>(value[2]);
        auto group = json::read<std::uint64_t>(value[3]);
        auto agent = json::read<std::uint64_t>(value[4]);
        // All five reads have already run, and this loop reports the first failure in field order.
        // If both owner and agent are bad, the message is about the owner.
        for (const auto* error : {epoch ? nullptr : &epoch.error(), origin ? nullptr : &origin.error(),
                                  owner ? nullptr : &owner.error(), group ? nullptr : &group.error(),
                                  agent ? nullptr : &agent.error()})
            if (error != nullptr) return std::unexpected(error->message);
        return BindingKey{*epoch, *origin, *owner, *group, *agent};
    }
    auto reader = object_of(value, "struct BindingKey");
    if (!reader) return std::unexpected(reader.error());
    return key_from(*reader);
}

Read<FallbackAccount> fallback_from(const Value& value) {
    auto reader = object_of(value, "struct FallbackAccount");
    if (!reader) return std::unexpected(reader.error());
    FallbackAccount backup;
    // Read as a raw value, so a policy of any JSON type gets through here. follows_type decides
    // later whether it is supported, which lets a file with an unfamiliar policy still load.
    auto follow = optional_field<Value>(*reader, "follow");
    if (!follow) return std::unexpected(follow.error());
    auto engine = field<std::string>(*reader, "engine");
    if (!engine) return std::unexpected(engine.error());
    auto profile = field<std::string>(*reader, "profile");
    if (!profile) return std::unexpected(profile.error());
    auto model = optional_field<std::string>(*reader, "model");
    if (!model) return std::unexpected(model.error());
    auto effort = optional_field<std::string>(*reader, "effort");
    if (!effort) return std::unexpected(effort.error());
    // Dumping turns the value back into JSON text, so the string type is stored with its quotes,
    // the form that follows_type compares against.
    if (*follow) backup.follow = (*follow)->dump();
    backup.engine = std::move(*engine);
    backup.profile = std::move(*profile);
    backup.model = std::move(*model);
    backup.effort = std::move(*effort);
    return backup;
}

// One bad entry fails the whole list, so a roster is never shortened without notice.
Read<std::vector<FallbackAccount>> fallbacks_from(const Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence").message);
    std::vector<FallbackAccount> out;
    for (const auto& item : value) {
        auto backup = fallback_from(item);
        if (!backup) return std::unexpected(backup.error());
        out.push_back(std::move(*backup));
    }
    return out;
}

// Checks only that fields are present and of the right type. Limits, known accounts and duplicates
// are left to validate_binding.
Read<AgentBinding> binding_from(const Value& value) {
    auto reader = object_of(value, "struct AgentBinding");
    if (!reader) return std::unexpected(reader.error());
    auto models = optional_field<std::vector<std::string>>(*reader, "capacity_models");
    if (!models) return std::unexpected(models.error());
    auto key = key_from(*reader);
    if (!key) return std::unexpected(key.error());
    auto engine = field<std::string>(*reader, "engine");
    if (!engine) return std::unexpected(engine.error());
    auto profile = field<std::string>(*reader, "profile");
    if (!profile) return std::unexpected(profile.error());
    AgentBinding binding;
    binding.set_key(*key);
    binding.engine = std::move(*engine);
    binding.profile = std::move(*profile);
    binding.capacity_models = std::move(*models);
    // A record without fallbacks reads as having none, but a member that reaches fallbacks_from
    // must be an array.
    if (reader->has("fallbacks")) {
        auto fallbacks = fallbacks_from(reader->value().at("fallbacks"));
        if (!fallbacks) return std::unexpected(fallbacks.error());
        binding.fallbacks = std::move(*fallbacks);
    }
    return binding;
}

Read<WorkspaceAccounts> workspace_from(const Value& value) {
    auto reader = object_of(value, "struct WorkspaceAccounts");
    if (!reader) return std::unexpected(reader.error());
    WorkspaceAccounts list;
    auto origin = field<std::string>(*reader, "origin");
    if (!origin) return std::unexpected(origin.error());
    auto owner = field<std::uint64_t>(*reader, "owner");
    if (!owner) return std::unexpected(owner.error());
    auto group = field<std::uint64_t>(*reader, "group");
    if (!group) return std::unexpected(group.error());
    // The accounts member is required here, unlike the fallbacks of a binding, though an empty
    // array is accepted and list_binding then yields no binding.
    if (!reader->has("accounts")) return std::unexpected(json::missing_field("accounts").message);
    auto accounts = fallbacks_from(reader->value().at("accounts"));
    if (!accounts) return std::unexpected(accounts.error());
    list.origin = std::move(*origin);
    list.owner = *owner;
    list.group = *group;
    list.accounts = std::move(*accounts);
    return list;
}

Read<SignIn> sign_in_from(const Value& value) {
    auto reader = object_of(value, "struct SignIn");
    if (!reader) return std::unexpected(reader.error());
    auto kind = field<std::string>(*reader, "kind");
    if (!kind) return std::unexpected(kind.error());
    SignIn sign_in{text::OpenWord<SignInKind>::of(*kind, sign_in_kind_words), {}, {}, {}};
    // Pairs each name with the field it fills, so the three optional times share one read and one
    // error path. A new time needs a pair here and a line in to_json.
    for (auto [key, slot] : {std::pair{"created", &sign_in.created}, std::pair{"expires_at", &sign_in.expires_at},
                             std::pair{"witnessed_at", &sign_in.witnessed_at}}) {
        auto time = optional_field<std::uint64_t>(*reader, key);
        if (!time) return std::unexpected(time.error());
        *slot = *time;
    }
    return sign_in;
}

Read<Profile> profile_from(const Value& value) {
    auto reader = object_of(value, "struct Profile");
    if (!reader) return std::unexpected(reader.error());
    auto id = field<std::string>(*reader, "id");
    if (!id) return std::unexpected(id.error());
    auto label = field<std::string>(*reader, "label");
    if (!label) return std::unexpected(label.error());
    auto dir = field<std::string>(*reader, "config_dir");
    if (!dir) return std::unexpected(dir.error());
    auto created = field<std::uint64_t>(*reader, "created");
    if (!created) return std::unexpected(created.error());
    auto last_used = field<std::uint64_t>(*reader, "last_used");
    if (!last_used) return std::unexpected(last_used.error());
    auto adopted = optional_field<bool>(*reader, "adopted");
    if (!adopted) return std::unexpected(adopted.error());
    // The values are matched by position, so their order has to follow the declaration of Profile.
    // A missing adopted flag reads as false, and the sign-in is filled in below.
    Profile profile{std::move(*id), std::move(*label), std::filesystem::path{*dir}, *created, *last_used,
                    adopted->value_or(false), std::nullopt};
    // A missing member and a null one both mean no recorded sign-in; anything else has to read as
    // a whole record or the profile fails.
    if (auto sign_in = reader->value().find("sign_in"); sign_in != reader->value().end() && !sign_in->is_null()) {
        auto read = sign_in_from(*sign_in);
        if (!read) return std::unexpected(read.error());
        profile.sign_in = std::move(*read);
    }
    return profile;
}

// Applies the given reader to each item in order and stops at the first failure, without returning
// the items already read.
template <typename T, typename F>
Read<std::vector<T>> list_of(const Value& value, F&& one) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence").message);
    std::vector<T> out;
    for (const auto& item : value) {
        auto read = one(item);
        if (!read) return std::unexpected(read.error());
        out.push_back(std::move(*read));
    }
    return out;
}

// Every value must be a string; a single one of another type fails the map.
Read<std::map<std::string, std::string>> text_map(const Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map").message);
    std::map<std::string, std::string> out;
    for (const auto& [key, text] : value.items()) {
        auto read = json::read<std::string>(text);
        if (!read) return std::unexpected(read.error().message);
        out[key] = std::move(*read);
    }
    return out;
}

// Only the version is required, and its number is not compared with anything here. The other
// members may be absent and then keep their defaults. Followers and worker_links are neither read
// here nor written by to_bytes, so derived and inherited bindings need them filled in after a
// load.
Read<Profiles> parse_registry(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::unexpected(parsed.error().message);
    auto reader = object_of(*parsed, "struct Profiles");
    if (!reader) return std::unexpected(reader.error());
    Profiles registry;
    auto version = field<std::uint32_t>(*reader, "version");
    if (!version) return std::unexpected(version.error());
    registry.version = *version;
    const Value& top = *parsed;
    // A missing map is fine, but a null one is refused, as null is not an object. One unreadable
    // profile rejects the registry as a whole.
    if (auto engines = top.find("by_engine"); engines != top.end()) {
        if (!engines->is_object()) return std::unexpected(json::invalid_type(*engines, "a map").message);
        for (const auto& [engine, list] : engines->items()) {
            auto accounts = list_of<Profile>(list, profile_from);
            if (!accounts) return std::unexpected(accounts.error());
            registry.by_engine[engine] = std::move(*accounts);
        }
    }
    // Both members are plain text maps, so each name is paired with the field to fill and goes
    // through text_map.
    for (auto [key, slot] :
         {std::pair{"default_labels", &registry.default_labels},
          std::pair{"default_conversions", &registry.default_conversions}}) {
        if (auto member = top.find(key); member != top.end()) {
            auto read = text_map(*member);
            if (!read) return std::unexpected(read.error());
            *slot = std::move(*read);
        }
    }
    auto revision = optional_field<std::uint64_t>(*reader, "label_revision");
    if (!revision) return std::unexpected(revision.error());
    registry.label_revision = revision->value_or(0);
    if (auto member = top.find("agent_bindings"); member != top.end()) {
        auto read = list_of<AgentBinding>(*member, binding_from);
        if (!read) return std::unexpected(read.error());
        registry.agent_bindings = std::move(*read);
    }
    if (auto member = top.find("workspace_accounts"); member != top.end()) {
        auto read = list_of<WorkspaceAccounts>(*member, workspace_from);
        if (!read) return std::unexpected(read.error());
        registry.workspace_accounts = std::move(*read);
    }
    return registry;
}

// Joins parsing and reading, so bad JSON and a bad record both come back as a message of the same
// type.
template <typename T, typename F>
Read<T> read_text(std::string_view text, F&& from) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    return from(*parsed);
}

}  // namespace

void AgentBinding::set_key(const BindingKey& key) {
    ownership_epoch = key.ownership_epoch;
    origin = key.origin;
    owner = key.owner;
    group = key.group;
    agent = key.agent;
}

// These forms are a single line without indentation. The default dump is strict and throws on text
// that is not UTF-8.
std::string compact_text(const BindingKey& key) { return key_fields(Value::object(), key).dump(); }
std::string compact_text(const AgentBinding& binding) { return to_json(binding).dump(); }
std::string compact_text(const FallbackAccount& backup) { return to_json(backup).dump(); }
std::string compact_text(const Profile& profile) {
    // A profile can carry a path that is not UTF-8, so invalid bytes are swapped for the
    // replacement character instead of throwing. Such text no longer gives the exact path back.
    return to_json(profile).dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::expected<BindingKey, std::string> read_key(std::string_view text) {
    return read_text<BindingKey>(text, key_from_value);
}
std::expected<AgentBinding, std::string> read_binding(std::string_view text) {
    return read_text<AgentBinding>(text, binding_from);
}
std::expected<FallbackAccount, std::string> read_fallback(std::string_view text) {
    return read_text<FallbackAccount>(text, fallback_from);
}
std::expected<WorkspaceAccounts, std::string> read_workspace_accounts(std::string_view text) {
    return read_text<WorkspaceAccounts>(text, workspace_from);
}

Profiles Profiles::load(const std::filesystem::path& path, durable::FileOps& ops) {
    // The loader gets the full parser as its test, so bytes count as valid only if every record in
    // them reads.
    const auto valid = [](std::string_view bytes) { return parse_registry(bytes).has_value(); };
    auto bytes = durable::load_valued(path, "agents/profiles.json", durable::Private::no, valid, ops);
    // Any failure yields a default registry and not an error, so the caller cannot tell a first
    // start from a file that did not load.
    if (!bytes) return {};
    auto registry = parse_registry(*bytes);
    return registry ? std::move(*registry) : Profiles{};
}

std::expected<std::string, std::string> Profiles::to_bytes() const {
    Value out = Value::object();
    out["version"] = version;
    Value engines = Value::object();
    for (const auto& [engine, list] : by_engine) {
        Value rows = Value::array();
        for (const auto& profile : list) rows.push_back(to_json(profile));
        engines[engine] = std::move(rows);
    }
    out["by_engine"] = std::move(engines);
    // Empty collections are left out, which parse_registry accepts as missing. The by_engine map
    // and label_revision are always written.
    if (!default_labels.empty()) out["default_labels"] = default_labels;
    if (!default_conversions.empty()) out["default_conversions"] = default_conversions;
    out["label_revision"] = label_revision;
    if (!agent_bindings.empty()) {
        Value list = Value::array();
        for (const auto& binding : agent_bindings) list.push_back(to_json(binding));
        out["agent_bindings"] = std::move(list);
    }
    if (!workspace_accounts.empty()) {
        Value list = Value::array();
        for (const auto& workspace : workspace_accounts) list.push_back(to_json(workspace));
        out["workspace_accounts"] = std::move(list);
    }
    std::string bytes;
    bytes.reserve(128);
    try {
        // Text is checked for UTF-8 only while dumping. Unlike compact_text, the file must not get
        // replacement characters, since a changed path would point to another folder; the save
        // fails instead.
        bytes = out.dump(2);
    } catch (const nlohmann::json::type_error&) {
        // Only a folder path can carry bytes that are not UTF-8.
        return std::unexpected(std::string{"path contains invalid UTF-8 characters"});
    }
    return bytes;
}

std::expected<void, std::string> Profiles::save(const std::filesystem::path& path, durable::FileOps& ops) const {
    // A bare file name has no parent, and there is then no directory to create. A directory that
    // already exists is not an error.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(fmt::format("create the agents directory: {}", error.message()));
    }
    // The bytes are complete before the write starts, so a registry that cannot be serialized
    // leaves the file on disk untouched.
    auto bytes = to_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    if (auto saved = durable::save(path, *bytes, durable::Private::no, ops); !saved)
        return std::unexpected(fmt::format("write agents/profiles.json: {}", saved.error().text));
    return {};
}

// Unlike save, this clears the changed flag, and only after a successful write. A failed save
// keeps the flag set, so the pending changes are still known to need writing.
std::expected<void, std::string> Profiles::save_live(const std::filesystem::path& path, durable::FileOps& ops) {
    auto saved = save(path, ops);
    if (saved) changed = false;
    return saved;
}

}  // namespace corvane::agents::profiles
