// The model lists engine steps offer, read from the option lists an
// engine's adapter advertised. The oracle: at most six entries with
// distinct plain ids, none "default", and labels and lines of one line and
// at most 80 bytes.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/models.h"
#include "agents/connection/engine_step/records.h"
#include "oracle.h"

namespace {

namespace step = corvane::agents::engine_step;
using corvane::fuzz::fail;

bool one_short_line(const step::Json& text) {
    if (!text.is_string()) return false;
    const auto& value = text.get_ref<const std::string&>();
    return !value.empty() && value.size() <= 80 && value.find('\n') == std::string::npos;
}

void check(const step::Json& config_options, std::string_view input) {
    const auto entry = step::account_models(config_options);
    const auto& models = entry.at("models");
    if (!models.is_array() || models.size() > step::models_per_account) fail("too many models", input);
    std::set<std::string> ids;
    for (const auto& model : models) {
        const auto& id = model.at("id");
        if (!id.is_string() || !step::plain_name(id.get_ref<const std::string&>()) || id == "default")
            fail("an unusable id", input);
        if (!ids.insert(id.get<std::string>()).second) fail("an id listed twice", input);
        if (!one_short_line(model.at("label"))) fail("a label that is not one short line", input);
        if (model.contains("line") && !one_short_line(model.at("line"))) fail("a line that is not one short line", input);
    }
    if (entry.contains("default_line") && !one_short_line(entry.at("default_line")))
        fail("a default line that is not one short line", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    const auto value = step::Json::parse(input, nullptr, false);
    if (value.is_discarded()) return 0;
    check(value, input);
    if (value.is_object() && value.contains("config_options")) check(value["config_options"], input);
    return 0;
}
