// A page's start request and a prompt's attachments: the strict JSON reader,
// then the start request's reader (object or array form) and the
// attachment list's. The oracle: no path that is read holds a NUL, and an
// accepted object form reads as the same request once written in the
// array form.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/commands/start_request/start_request.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace commands = corvane::agents::commands;
using corvane::fuzz::fail;
using corvane::json::Value;

template <typename T>
Value or_null(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

void check_array_form(const Value& object, const commands::StartRequest& request, std::string_view text) {
    Value dirs = Value::array();
    for (const auto& dir : request.additional_dirs) dirs.push_back(dir.native());
    const Value array = Value::array({request.automatic, request.ownership_epoch, request.engine,
                                      or_null(request.profile), request.cwd.native(), object.at("anchor"),
                                      or_null(request.model), or_null(request.effort), or_null(request.mode), dirs,
                                      or_null(request.label), or_null(request.workflow), or_null(request.invocation),
                                      request.allow_spent, request.allow_paid_usage});
    const auto again = commands::read_start_request(array);
    if (!again) fail("the array form of an accepted request is refused", again.error().message);
    if (*again != request) fail("the array form reads as another request", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto value = corvane::json::parse(text);
    if (!value) return 0;
    if (const auto request = commands::read_start_request(*value)) {
        if (holds_nul(request->cwd)) fail("a working folder with a NUL was read", text);
        for (const auto& dir : request->additional_dirs)
            if (holds_nul(dir)) fail("a further folder with a NUL was read", text);
        if (value->is_object()) check_array_form(*value, *request, text);
    }
    if (const auto paths = commands::read_attachment_paths(*value)) {
        for (const auto& path : *paths)
            if (holds_nul(path)) fail("an attachment with a NUL was read", text);
    }
    return 0;
}
