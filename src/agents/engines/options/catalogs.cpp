/*
 * Holds the last accepted option list per engine and profile, and turns away lists that were
 * requested under a state that has since moved on. capture copies the owner and the generation
 * counters before the engine is asked; observe compares that copy with the present counters, then
 * the receipt, and only then stores. Changes of sign-in or account raise a counter and wipe slots,
 * which makes earlier captures stop matching. catalog_for reads one scope out and to_json gives it
 * its wire form. revision_ is one counter for all scopes, raised by each acceptance and each wipe.
 */
#include "agents/engines/options/catalogs.h"

#include <fmt/format.h>

#include "agents/engines/option_readers.h"
#include "agents/engines/readiness.h"
#include "text/words.h"

namespace corvane::agents::options {

namespace {

// An empty optional becomes an explicit null, so the key is present in the output either way.
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(const EffortMap& efforts) {
    // std::map already holds the model ids in ascending byte order.
    Json out = Json::object();
    for (const auto& [model, levels] : efforts) out[model] = levels;
    return out;
}

std::string_view wire_word(ModelCatalog::State state) {
    static constexpr auto words = text::words<ModelCatalog::State>({
        {ModelCatalog::State::last_advertised, "last_advertised"},
        {ModelCatalog::State::unknown, "unknown"},
    });
    return words.to_word(state);
}

Json to_json(const CatalogScope& scope) {
    Json out = Json::object();
    out["origin"] = scope.origin;
    out["owner"] = or_null(scope.owner);
    out["engine"] = scope.engine;
    out["profile"] = scope.profile;
    out["credential_generation"] = scope.credential_generation;
    return out;
}

Json to_json(const ModelCatalog& catalog) {
    Json out = Json::object();
    out["version"] = catalog.version;
    out["scope"] = to_json(catalog.scope);
    out["epoch"] = catalog.epoch;
    out["revision"] = catalog.revision;
    out["state"] = wire_word(catalog.state);
    out["observed_at"] = or_null(catalog.observed_at);
    out["source_sid"] = or_null(catalog.source_sid);
    out["config_options"] = catalog.config_options;
    out["effort_by_model"] = to_json(catalog.effort_by_model);
    return out;
}

std::string_view to_message(Refusal refusal) {
    switch (refusal) {
        case Refusal::no_list: return "no list";
        case Refusal::no_owner: return "no established owner";
        case Refusal::sign_in_changed: return "sign-in changed";
        case Refusal::account_changed: return "account changed";
        case Refusal::older: return "older than an accepted observation";
    }
    // Reached only by a value outside the enumerators.
    return "no list";
}

Catalogs Catalogs::make(std::string origin, std::uint64_t started_at) {
    Catalogs catalogs;
    catalogs.origin_ = std::move(origin);
    catalogs.started_at_ = started_at;
    return catalogs;
}

ScopeKey Catalogs::key(std::string_view engine, std::string_view profile) {
    return {std::string{engine}, std::string{profile}};
}

std::pair<std::uint64_t, std::uint64_t> Catalogs::generation(std::string_view engine,
                                                             std::string_view profile) const {
    const auto by_engine = engine_generations_.find(engine);
    const auto by_scope = scope_generations_.find(key(engine, profile));
    // A scope that was never invalidated has no entry and reads as 0, both at capture and at
    // observe, so the two agree. The first invalidation stores 1 and breaks the match.
    return {by_engine != engine_generations_.end() ? by_engine->second : 0,
            by_scope != scope_generations_.end() ? by_scope->second : 0};
}

CatalogSource Catalogs::capture(std::string_view engine, std::string_view profile) const {
    const auto [engine_generation, scope_generation] = generation(engine, profile);
    return CatalogSource{
        .owner = owner_,
        .origin = origin_,
        .engine = std::string{engine},
        .profile = std::string{profile},
        .owner_generation = owner_generation_,
        .engine_generation = engine_generation,
        .scope_generation = scope_generation,
    };
}

std::expected<Slot, Refusal> Catalogs::observe(const CatalogSource& source, std::string source_sid,
                                               const OptionsObservation& observation,
                                               std::optional<Identity> identity) {
    // Every check stands before the first write, which is what lets a refusal leave the slots and
    // the revision as they were.
    if (observation.config_options.is_null()) return std::unexpected(Refusal::no_list);
    if (!source.owner) return std::unexpected(Refusal::no_owner);
    // Comparing owners alone would miss a sign-out and return: owner 7, then none, then 7 again
    // looks equal, but owner_generation_ has risen by two.
    if (source.origin != origin_ || !owner_ || source.owner != owner_ || source.owner_generation != owner_generation_)
        return std::unexpected(Refusal::sign_in_changed);
    if (generation(source.engine, source.profile) !=
        std::pair{source.engine_generation, source.scope_generation})
        return std::unexpected(Refusal::account_changed);
    const auto scope = key(source.engine, source.profile);
    const auto found = slots_.find(scope);
    // A scope without a slot counts as accepted 0, so receipt 0 is refused there. With 5 accepted,
    // receipts 4 and 5 are refused and 6 is taken.
    if ((found != slots_.end() ? found->second.accepted : 0) >= observation.receipt)
        return std::unexpected(Refusal::older);

    revision_ += 1;
    auto& slot = slot_for(scope);
    // A list tells the levels of its current model only, so the levels learned earlier for other
    // models are carried over. Moving them out is fine because slot.data is replaced as a whole
    // below.
    auto efforts = slot.data ? std::move(slot.data->effort_by_model) : EffortMap{};
    if (auto levels = engines::effort_levels_of(observation.config_options))
        efforts[std::move(levels->first)] = std::move(levels->second);
    slot.data = SlotData{
        .source_sid = std::move(source_sid),
        .config_options = observation.config_options,
        .observed_at = observation.at,
        .effort_by_model = std::move(efforts),
    };
    slot.revision = revision_;
    slot.accepted = observation.receipt;
    // Without an identity from the caller, the one already held stays.
    if (identity) slot.identity = std::move(identity);
    return slot;
}

bool Catalogs::set_owner(std::string origin, std::optional<std::uint64_t> owner) {
    // Reporting the same origin and owner again must not wipe anything or raise the generation.
    if (origin == origin_ && owner == owner_) return false;
    origin_ = std::move(origin);
    owner_ = owner;
    owner_generation_ += 1;
    // Slots are wiped in place and not erased: their accepted receipts have to outlive the change
    // of owner.
    for (auto& [scope, slot] : slots_) wipe(slot);
    return true;
}

bool Catalogs::note_identity(std::string_view engine, std::string_view profile, Identity identity) {
    const auto scope = key(engine, profile);
    const auto& held = slot_for(scope).identity;
    // Worked out before the invalidation, which resets the very identity that `held` refers to. A
    // scope with no identity yet is not a change, so its first identity is stored without a wipe.
    const bool changed = held && *held != identity;
    if (changed) invalidate(engine, profile);
    // The wipe cleared the identity; look the slot up again rather than keep
    // a reference across it.
    slot_for(scope).identity = std::move(identity);
    return changed;
}

void Catalogs::invalidate(std::string_view engine, std::string_view profile) {
    const auto scope = key(engine, profile);
    // Raising the generation is what refuses lists still on their way. tombstone by itself only
    // empties the slot, and a capture made before it would still match.
    scope_generations_[scope] += 1;
    tombstone(scope);
}

void Catalogs::invalidate_engine(std::string_view engine) {
    // The map's transparent comparison allows a lookup by string_view; a string is built only for
    // an engine's first entry.
    if (auto found = engine_generations_.find(engine); found != engine_generations_.end())
        found->second += 1;
    else
        engine_generations_.emplace(std::string{engine}, 1);
    // Only slots that exist need wiping. A profile of this engine without a slot is covered by the
    // engine generation, which observe also compares.
    for (auto& [scope, slot] : slots_)
        if (scope.first == engine) wipe(slot);
}

// Creates the slot when there is none, so even a scope never observed shows the revision of its
// wipe.
void Catalogs::tombstone(const ScopeKey& scope) { wipe(slot_for(scope)); }

ModelCatalog Catalogs::catalog_for(std::string_view engine, std::string_view profile) const {
    const auto [engine_generation, scope_generation] = generation(engine, profile);
    // With a start of 1700, engine generation 2 and scope generation 3 the credential generation
    // reads "1700-2.3". The start time is part of it because the counters begin at 0 again in each
    // process.
    ModelCatalog out{
        .version = 1,
        .scope =
            CatalogScope{
                .origin = origin_,
                .owner = owner_,
                .engine = std::string{engine},
                .profile = std::string{profile},
                .credential_generation = fmt::format("{}-{}.{}", started_at_, engine_generation, scope_generation),
            },
        .epoch = fmt::format("{}-{}", started_at_, owner_generation_),
        .revision = 0,
        .state = ModelCatalog::State::unknown,
        .observed_at = std::nullopt,
        .source_sid = std::nullopt,
        .config_options = nullptr,
        .effort_by_model = {},
    };
    const auto* held = slot(engine, profile);
    // A scope without a slot reads as unknown at revision 0. After a wipe it is unknown too, but
    // carries the wipe's revision, so a reader can tell that something changed.
    if (held == nullptr) return out;
    out.revision = held->revision;
    // Without an owner the list is withheld, and the state stays unknown.
    if (owner_ && held->data) {
        out.state = ModelCatalog::State::last_advertised;
        out.observed_at = held->data->observed_at;
        out.source_sid = held->data->source_sid;
        out.config_options = held->data->config_options;
        out.effort_by_model = held->data->effort_by_model;
    }
    return out;
}

const Slot* Catalogs::slot(std::string_view engine, std::string_view profile) const {
    const auto found = slots_.find(key(engine, profile));
    // The pointer leads into the map, where adding other slots does not move it, but a later wipe
    // or acceptance changes what it shows.
    return found != slots_.end() ? &found->second : nullptr;
}

Slot& Catalogs::slot_for(const ScopeKey& scope) { return slots_[scope]; }

// `accepted` is left alone, so a list refused as older before the wipe is still refused after it.
// Each slot gets its own revision: from revision 4, wiping two slots leaves them at 5 and 6.
void Catalogs::wipe(Slot& slot) {
    revision_ += 1;
    slot.data.reset();
    slot.identity.reset();
    slot.revision = revision_;
}

Identity identity_of(const engines::ProfileReadiness& row) {
    Identity identity{.state = row.signed_in.state, .method = row.signed_in.method, .email = {}, .provider_host = {}};
    if (row.account) {
        // The sign-in check's method takes precedence; the account's only fills the gap.
        if (!identity.method) identity.method = row.account->method;
        identity.email = row.account->email;
        identity.provider_host = row.account->provider_host;
    }
    return identity;
}

void stalled_carry(engines::ProfileReadiness& row, const engines::ProfileReadiness* previous) {
    // Any other state keeps the row's own facts, and with no previous row there is nothing to
    // carry. Otherwise all three fields are overwritten, including with empty ones.
    if (row.signed_in.state != engines::SignedIn::State::stalled || previous == nullptr) return;
    row.account = previous->account;
    row.billing = previous->billing;
    row.provider = previous->provider;
}

}  // namespace corvane::agents::options
