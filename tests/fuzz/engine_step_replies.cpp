// What an engine step reads from the platform and the engine: the claimed
// order, a tool call's reply, Claude's start report and the prompt reply's
// usage. The oracle: a read order keeps every limit, text cuts never split a
// character, and a plain text is one line of at most 80 bytes.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/records.h"
#include "agents/connection/engine_step/turn.h"
#include "oracle.h"

namespace {

namespace step = corvane::agents::engine_step;
using corvane::fuzz::fail;

void check_order(const step::Json& value, std::string_view input) {
    const auto order = step::read_order(value, "0123456789abcdef0123456789abcdef");
    if (!order) {
        if (order.error() != "unsupported" && order.error() != "failed") fail("an unknown refusal word", input);
        return;
    }
    if (order->seconds < step::seconds_min || order->seconds > step::seconds_max) fail("seconds out of range", input);
    if (order->answer_max < 1 || order->answer_max > step::answer_max_limit) fail("answer_max out of range", input);
    if (order->system.size() > step::system_max || order->prompt.size() > step::prompt_max) fail("a text too long", input);
    if (order->tools.size() > step::tools_max) fail("too many tools", input);
    static_cast<void>(step::image_blocks(order->images, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    const auto value = step::Json::parse(input, nullptr, false);
    if (!value.is_discarded()) {
        check_order(value, input);
        if (value.is_object() && value.contains("data")) check_order(value["data"], input);
        static_cast<void>(step::call_reply(value));
        static_cast<void>(step::init_ok(value, {}));
        static_cast<void>(step::init_ok(value, {step::Tool{"lookup", "", step::Json::object()}}));
        static_cast<void>(step::usage_of(value));
        static_cast<void>(step::call_allowed(value, {step::Tool{"lookup", "", step::Json::object()}}));
        static_cast<void>(step::names(value));
    }
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, size / 2}) {
        std::string text{input};
        const auto head = step::front(text, limit);
        if (head.size() > limit && head.size() != input.size()) fail("a front past its limit", input);
        if (head + text != input) fail("a cut lost bytes", input);
    }
    if (const auto plain = step::plain_text(input)) {
        if (plain->empty() || plain->size() > 80) fail("a plain text of the wrong length", input);
        if (plain->find('\n') != std::string::npos) fail("a plain text of two lines", input);
    }
    static_cast<void>(step::reset_of(input, 1'700'000'000));
    return 0;
}
