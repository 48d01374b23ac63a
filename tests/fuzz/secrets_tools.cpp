// One line of an agent's connection to a local tool server, given to the
// secrets server and to an engine step's server. The platform grants every
// name the same value; the step answers every call with its arguments. The
// oracles: an answer is one line of JSON with the request's id (none for a
// line that is not JSON), and the secrets server's never holds the value;
// a request without an id gets none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <expected>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/step_tools.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/tools.h"
#include "oracle.h"
#include "scratch.h"

namespace {

using Json = nlohmann::ordered_json;
using corvane::fuzz::fail;
namespace secrets = corvane::agents::local_secrets;

constexpr std::string_view granted = "GRANTED-value-7f3a";

class Granting : public secrets::Release {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>> release(std::string, std::string) override {
        co_return std::string{granted};
    }
};

const corvane::fuzz::Scratch scratch;

namespace step = corvane::agents::engine_step;

boost::asio::awaitable<void> answer_calls(step::MsgReceiver messages) {
    while (auto message = co_await messages.receive())
        if (auto* call = std::get_if<step::Msg::CallMsg>(&message->value))
            static_cast<void>(call->answer->send(step::CallAnswer{step::CallAnswer::Answer{.text = call->call.input->dump()}}));
}

boost::asio::awaitable<std::vector<std::string>> step_lines(std::string input, step::StepTools& registry) {
    auto lines = co_await step::tools_handle(std::move(input), "k", registry);
    // The step's last sender goes, which ends the step.
    registry.close("k");
    co_return lines;
}

std::optional<std::string> step_answer(std::string_view input) {
    step::StepTools registry;
    auto [sender, receiver] = step::msg_channel();
    registry.open("k", {step::Tool{.name = "echo", .description = "d", .input_schema = Json::object()}}, std::move(sender));
    boost::asio::io_context io;
    boost::asio::co_spawn(io, answer_calls(std::move(receiver)), boost::asio::detached);
    auto answered = boost::asio::co_spawn(io, step_lines(std::string{input}, registry), boost::asio::use_future);
    io.run();
    const auto lines = answered.get();
    if (lines.size() > 1) fail("the step server answered twice", input);
    if (lines.empty()) return std::nullopt;
    return lines.front();
}

void check(std::string_view input, const std::optional<std::string>& line) {
    const auto request = Json::parse(input, nullptr, false);
    const bool has_id = request.is_object() && request.contains("id");
    if (!line) return;
    if (line->find('\n') != std::string::npos) fail("an answer spans lines", input);
    const auto parsed = Json::parse(*line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("id")) fail("an answer is not a reply", input);
    // The strict reader refuses more than this one (a repeated member): a
    // parse error goes to no id.
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object() && error->value("code", 0) == -32700) {
        if (!parsed.at("id").is_null()) fail("a parse error carries an id", input);
        return;
    }
    if (request.is_object() && !has_id) fail("a request without an id was answered", input);
    if (has_id && parsed.at("id") != request.at("id")) fail("an answer carries another id", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    secrets::SecretsState state{scratch.folder() / "secrets"};
    Granting release;
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, secrets::handle(std::string{input}, "s1", state, release),
                                        boost::asio::use_future);
    io.run();
    const std::optional<std::string> line = answer.get();
    static_cast<void>(state.end_all());
    secrets::released::end_all();

    if (line && line->find(granted) != std::string::npos) fail("an answer shows the value", input);
    check(input, line);
    check(input, step_answer(input));
    return 0;
}
