#include "agents/commands/start_request/start_request.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::agents::commands {

namespace {

using json::Error;
using json::Value;

// In the order of the array form.
constexpr std::array<std::string_view, 15> fields{
    "automatic", "ownership_epoch", "engine",     "profile",     "cwd",
    "anchor",    "model",           "effort",     "mode",        "additional_dirs",
    "label",     "workflow",        "invocation", "allow_spent", "allow_paid_usage"};
constexpr std::size_t engine_field = 2, cwd_field = 4, anchor_field = 5;

template <typename T>
std::expected<void, Error> assign(T& out, const Value& value) {
    auto read = json::read<T>(value);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
}

template <typename T>
std::expected<void, Error> assign_optional(std::optional<T>& out, const Value& value) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    auto read = json::read<T>(value);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
}

// System calls end a path at its first NUL, so one holding a NUL would be
// checked as one folder and used as another.
std::expected<std::filesystem::path, Error> read_path(const Value& value) {
    auto read = json::read<std::string>(value);
    if (!read) return std::unexpected(read.error());
    if (read->find('\0') != std::string::npos) return std::unexpected(json::invalid_value(value, "a path without NUL"));
    return std::filesystem::path{std::move(*read)};
}

std::expected<void, Error> assign_path(std::filesystem::path& out, const Value& value) {
    auto read = read_path(value);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
}

// A sequence, each item read into a path by `read_one`.
template <typename F>
std::expected<std::vector<std::filesystem::path>, Error> read_paths(const Value& value, F read_one) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<std::filesystem::path> paths;
    paths.reserve(value.size());
    for (const auto& item : value) {
        auto path = read_one(item);
        if (!path) return std::unexpected(path.error());
        paths.push_back(std::move(*path));
    }
    return paths;
}

std::expected<void, Error> assign_paths(std::vector<std::filesystem::path>& out, const Value& value) {
    auto read = read_paths(value, read_path);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
}

std::expected<void, Error> assign_field(StartRequest& request, std::size_t field, const Value& value) {
    switch (field) {
        case 0: return assign(request.automatic, value);
        case 1: return assign(request.ownership_epoch, value);
        case 2: return assign(request.engine, value);
        case 3: return assign_optional(request.profile, value);
        case 4: return assign_path(request.cwd, value);
        case 5: {
            auto anchor = session::read_anchor(value);
            if (!anchor) return std::unexpected(anchor.error());
            request.anchor = std::move(*anchor);
            return {};
        }
        case 6: return assign_optional(request.model, value);
        case 7: return assign_optional(request.effort, value);
        case 8: return assign_optional(request.mode, value);
        case 9: return assign_paths(request.additional_dirs, value);
        case 10: return assign_optional(request.label, value);
        case 11: return assign_optional(request.workflow, value);
        case 12: return assign_optional(request.invocation, value);
        case 13: return assign(request.allow_spent, value);
        case 14: return assign(request.allow_paid_usage, value);
    }
    return {};
}

std::optional<std::size_t> field_of(std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return i;
    return std::nullopt;
}

std::expected<StartRequest, Error> read_object(const Value& value) {
    StartRequest request;
    std::array<bool, fields.size()> seen{};
    // Members in document order, so the first bad value is the one reported.
    // Repeated keys never reach here: the strict parser refuses them with
    // "duplicate field `{}`".
    for (const auto& [key, member] : value.items()) {
        const auto field = field_of(key);
        if (!field) continue;
        seen[*field] = true;
        if (auto done = assign_field(request, *field, member); !done) return std::unexpected(done.error());
    }
    for (const std::size_t required : {engine_field, cwd_field, anchor_field})
        if (!seen[required]) return std::unexpected(json::missing_field(fields[required]));
    return request;
}

std::expected<StartRequest, Error> read_array(const Value& value) {
    if (value.size() < fields.size())
        return std::unexpected(
            Error{fmt::format("invalid length {}, expected struct StartRequest with 15 elements", value.size())});
    StartRequest request;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (auto done = assign_field(request, i, value[i]); !done) return std::unexpected(done.error());
    if (value.size() > fields.size())
        return std::unexpected(
            Error{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
    return request;
}

}  // namespace

std::expected<StartRequest, json::Error> read_start_request(const json::Value& value) {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return std::unexpected(json::invalid_type(value, "struct StartRequest"));
}

std::expected<Attachment, json::Error> read_attachment(const json::Value& value) {
    auto reader = json::ObjectReader::of(value, "struct Attachment");
    if (!reader) return std::unexpected(reader.error());
    if (!reader->has("path")) return std::unexpected(json::missing_field("path"));
    auto path = read_path(value.at("path"));
    if (!path) return std::unexpected(path.error());
    return Attachment{std::move(*path)};
}

std::expected<std::vector<std::filesystem::path>, json::Error> read_attachment_paths(const json::Value& value) {
    return read_paths(value, [](const Value& item) -> std::expected<std::filesystem::path, Error> {
        auto attachment = read_attachment(item);
        if (!attachment) return std::unexpected(attachment.error());
        return std::move(attachment->path);
    });
}

}  // namespace corvane::agents::commands
