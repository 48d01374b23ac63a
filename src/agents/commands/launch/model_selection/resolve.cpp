// Resolving an agent's launch settings into the model and effort a start
// asks for.

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/accounts/profiles/profiles.h"
#include "text/trim.h"

namespace corvane::agents::model_selection {

namespace {

using Json = nlohmann::ordered_json;

// The host by which an outside provider is taken for Z.AI's API.
constexpr std::string_view zai_api_host = "api.z.ai";
constexpr std::string_view zai_target = "zai";
constexpr std::string_view no_provider_mapping =
    "No model type mapping is published for this account’s provider. Choose an exact model pin.";

constexpr std::uint64_t max_mapping_version = 9'007'199'254'740'991;  // 2^53 - 1, exact in every JSON reader
constexpr std::size_t max_published_at_bytes = 64;

constexpr std::array<std::string_view, 4> legacy_types = {"", "light", "heavy", "standard"};
constexpr std::array<std::string_view, 5> resolved_typed_types = {"builder", "judgment", "expert_builder", "knowledge_work",
                                                         "conversational"};

std::unexpected<std::string> model_type_refusal() { return std::unexpected(std::string{model_type_error}); }

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
    return std::ranges::find(words, word) != words.end();
}

// One code point of valid UTF-8 (the JSON reader only hands out valid text).
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
    ++at;
    for (int i = 0; i < extra && at < text.size(); ++i, ++at)
        point = (point << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
    return point;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool fits_exact(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        if (text::is_white_space(c) || is_control(c) || ++chars > max_chars) return false;
    }
    return true;
}

bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
    if (from + count > text.size()) return false;
    const char* first = text.data() + from;
    if (!std::all_of(first, first + count, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::from_chars(first, first + count, out).ec == std::errc{};
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with the ranges of a
// real calendar day (a leap second allowed).
bool is_rfc3339(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return false;
    static constexpr std::array<int, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap(year)))
        return false;
    if (hour > 23 || minute > 59 || second > 60) return false;
    std::size_t at = 19;
    if (t[at] == '.') {
        const std::size_t start = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == start) return false;
    }
    const std::string_view zone = t.substr(at);
    if (zone == "Z" || zone == "z") return true;
    int zone_hour = 0, zone_minute = 0;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, zone_hour) &&
           zone[3] == ':' && digits(zone, 4, 2, zone_minute) && zone_hour <= 23 && zone_minute <= 59;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto at = object.find(std::string{key});
    return at == object.end() ? nullptr : &*at;
}

std::expected<Selection, std::string> typed_resolution(const Json& settings, std::string_view engine,
                                                       const engines::Provider* provider, std::string tier) {
    const Json* mapping = member(settings, "type_mapping");
    if (mapping == nullptr || !mapping->is_object()) return model_type_refusal();
    const Json* version = member(*mapping, "version");
    if (version == nullptr || !(version->is_number_unsigned() || version->is_number_integer())) return model_type_refusal();
    if (version->is_number_integer() && version->get<std::int64_t>() < 1) return model_type_refusal();
    const auto version_number = version->get<std::uint64_t>();
    if (version_number < 1 || version_number > max_mapping_version) return model_type_refusal();
    const Json* published = member(*mapping, "published_at");
    if (published == nullptr || !published->is_string()) return model_type_refusal();
    const auto& published_text = published->get_ref<const std::string&>();
    if (published_text.size() > max_published_at_bytes || !is_rfc3339(published_text)) return model_type_refusal();

    auto target = mapping_target(engine, provider);
    if (!target) return std::unexpected(target.error());
    const Json* entry = member(*mapping, *target);
    if (entry == nullptr || !entry->is_object()) return model_type_refusal();
    auto model = exact(member(*entry, "model"), max_model_chars, MayBeEmpty::no);
    if (!model) return std::unexpected(model.error());
    const Json* effort_value = member(*entry, "effort");
    if (effort_value == nullptr || !effort_value->is_string()) return model_type_refusal();
    auto effort = exact(effort_value, max_effort_chars, MayBeEmpty::yes);
    if (!effort) return std::unexpected(effort.error());
    return Selection{.source = "mapping",
                     .model_type = std::move(tier),
                     .mapping_version = version_number,
                     .published_at = published_text,
                     .requested_model = std::move(*model),
                     .requested_effort = std::move(*effort),
                     .mapping_target = std::move(*target)};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> exact(const Json* value, std::size_t max_chars,
                                                             MayBeEmpty may_be_empty) {
    const bool optional = may_be_empty == MayBeEmpty::yes;
    if (value == nullptr || value->is_null()) {
        if (optional) return std::nullopt;
        return model_type_refusal();
    }
    if (!value->is_string()) return model_type_refusal();
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) {
        if (optional) return std::nullopt;
        return model_type_refusal();
    }
    if (!fits_exact(text, max_chars)) return model_type_refusal();
    return text;
}

std::expected<std::string, std::string> mapping_target(std::string_view engine, const engines::Provider* provider) {
    if (engine == engines::wire_name(engines::EngineId::claude) && provider != nullptr &&
        provider->kind != engines::ProviderKind::anthropic) {
        if (provider->host && *provider->host == zai_api_host) return std::string{zai_target};
        return std::unexpected(std::string{no_provider_mapping});
    }
    return std::string{engine};
}

std::expected<Selection, std::string> resolve(ResolveInput in) {
    bool following_backup = false;
    if (in.backup != nullptr) {
        auto follows = in.backup->follows_type();
        if (!follows) return std::unexpected(follows.error());
        if (!*follows) {
            const bool pinned = in.backup->model || in.backup->effort;
            return Selection::fixed(pinned ? "fixed" : "legacy", in.backup->model, in.backup->effort);
        }
        following_backup = true;
    }

    std::string tier;
    if (const Json* value = member(in.launch_settings, "model_tier"); value != nullptr && !value->is_null()) {
        if (!value->is_string()) return model_type_refusal();
        tier = value->get<std::string>();
    }

    if (!following_backup) {
        auto pin = exact(member(in.launch_settings, "model_pin"), max_model_chars, MayBeEmpty::yes);
        if (!pin) return std::unexpected(pin.error());
        auto effort_pin = exact(member(in.launch_settings, "effort_pin"), max_effort_chars, MayBeEmpty::yes);
        if (!effort_pin) return std::unexpected(effort_pin.error());
        if (*pin)
            return Selection{.source = "pin", .requested_model = std::move(*pin),
                             .requested_effort = std::move(*effort_pin)};
        if (*effort_pin) return model_type_refusal();
        if (is_one_of(tier, legacy_types)) return Selection::fixed("legacy", std::move(in.model), std::move(in.effort));
    }
    if (!is_one_of(tier, resolved_typed_types)) return model_type_refusal();
    return typed_resolution(in.launch_settings, in.engine, in.provider, std::move(tier));
}

}  // namespace corvane::agents::model_selection
