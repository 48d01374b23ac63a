// A page's message on its way to the router: the bridge's reader (token and
// size first, one strict parse), then the program's own access list and the
// router's command table. The oracle: only a message that starts with the
// current document's token is ever answered or accepted, an oversized one
// never parses, and what is accepted is exactly what the strict reader reads
// from the text; a valid call is never refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/router.h"
#include "framework/assets.h"
#include "framework/message.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
namespace framework = corvane::framework;

constexpr std::size_t limit = 4096;  // small, so that mutations reach it
const std::string current = "00112233445566778899aabbccddeeff";
const std::string previous = "ffeeddccbbaa99887766554433221100";  // an earlier document's: no longer valid
const std::vector<framework::DocumentToken> valid{{.token = current, .document = 2}};

std::optional<corvane::app::config::Context> context;
std::string local_page;

// What the strict reader makes of the text, judged the way the bridge
// documents it; none when it is no valid call.
struct Reference {
    std::uint64_t call;
    std::string command;
    corvane::json::Value arguments;
};

std::optional<Reference> reference_call(std::string_view text) {
    auto parsed = corvane::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto token = parsed->find("token");
    auto id = parsed->find("id");
    auto cmd = parsed->find("cmd");
    auto args = parsed->find("args");
    if (token == parsed->end() || *token != current || id == parsed->end() || !id->is_number_unsigned() ||
        cmd == parsed->end() || !cmd->is_string() || (args != parsed->end() && !args->is_object()))
        return std::nullopt;
    return Reference{id->get<std::uint64_t>(), cmd->get<std::string>(),
                     args != parsed->end() ? *args : corvane::json::Value::object()};
}

void route(const std::string& command) {
    const auto* found = corvane::app::router::find_command(command);
    if (found != nullptr && found->name != command) fail("the router found another command", command);
    const framework::Caller local{.window = "main", .webview = "main", .kind = framework::PageKind::local,
                                  .url = local_page};
    const framework::Caller remote{.window = "main", .webview = "main", .kind = framework::PageKind::remote,
                                   .url = "https://my.corvane.app/workspaces/"};
    (void)context->access.allows(command, local);
    (void)context->access.allows(command, remote);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto built = corvane::app::config::build();
    if (!built) fail("the application context did not build", corvane::app::config::to_message(built.error()));
    context = std::move(*built);
    local_page = framework::asset_url("redezidid/index.html");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const std::string lead = R"({"token":")" + current + "\"";
    const bool current_lead = text.starts_with(lead);

    corvane::json::Value arguments;
    auto read = framework::read_message(text, valid, arguments, limit);
    if (read) {
        if (!current_lead) fail("accepted without the current token leading", text);
        if (text.size() > limit) fail("accepted past the size limit", text);
        const auto expected = reference_call(text);
        if (!expected) fail("accepted what is no valid call", text);
        if (read->document != 2 || read->call != expected->call || read->command != expected->command ||
            arguments != expected->arguments)
            fail("accepted a call other than the text's", text);
        route(read->command);
        return 0;
    }

    const framework::MessageRefusal& refusal = read.error();
    switch (refusal.fault) {
    case framework::MessageFault::no_token:
        if (current_lead) fail("the current token was refused", text);
        break;
    case framework::MessageFault::no_call_id:
        if (!current_lead) fail("read a call id without the current token", text);
        break;
    case framework::MessageFault::too_large:
        if (!current_lead || text.size() <= limit) fail("refused as too large", text);
        if (refusal.answer.empty()) fail("an oversized call is refused without an answer", text);
        break;
    case framework::MessageFault::malformed:
        if (!current_lead || text.size() > limit) fail("answered a message it should not read", text);
        if (!refusal.answer.starts_with("invalid message: ") && !refusal.answer.starts_with("invalid args for command "))
            fail("an undocumented refusal", refusal.answer);
        if (reference_call(text)) fail("a valid call was refused", text);
        break;
    }
    return 0;
}
