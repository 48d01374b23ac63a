// What the Google helper writes on its standard output, read by the MCP
// client's requests: the bytes arrive in pieces of varying size, sometimes
// only after a wait, and up to three requests read them one after another.
// The clock never moves. The oracle: every request ends, with its reply's
// result or "sign_in_failed" (never a time-out), and every line the client
// writes is one strict JSON-RPC object: the requests with ids 1, 2, 3 and
// the answers to the helper's own requests.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agents/google/mcp.h"
#include "json/reader.h"
#include "oracle.h"
#include "rt/clock.h"

namespace {

namespace asio = boost::asio;
namespace google = corvane::agents::google;
using corvane::fuzz::fail;

class Pieces final : public google::McpReader {
public:
    explicit Pieces(std::string_view text)
        : text_{text}, state_{static_cast<std::uint32_t>(text.size()) * 2654435761U + 1} {}

    std::expected<std::optional<std::size_t>, std::string> read_now(std::span<char> buffer) override {
        state_ = state_ * 1103515245U + 12345U;
        // Now and then nothing is there yet, so the client waits.
        if ((state_ >> 16) % 5 == 0 && !waited_) {
            waited_ = true;
            return std::nullopt;
        }
        waited_ = false;
        const std::size_t piece = std::min({buffer.size(), text_.size(), std::size_t{1} + (state_ >> 8) % 300});
        std::copy_n(text_.data(), piece, buffer.data());
        text_.remove_prefix(piece);
        return piece;
    }

    asio::awaitable<std::expected<void, std::string>> readable() override {
        co_return std::expected<void, std::string>{};
    }

private:
    std::string_view text_;
    std::uint32_t state_;
    bool waited_ = false;
};

class Collected final : public google::McpWriter {
public:
    explicit Collected(std::string& bytes) : bytes_{bytes} {}
    asio::awaitable<std::expected<std::size_t, std::string>> write_some(std::string_view bytes) override {
        // Taken in two writes when it can be, as a full pipe would.
        const std::size_t taken = bytes.size() > 1 ? bytes.size() / 2 : bytes.size();
        bytes_.append(bytes.substr(0, taken));
        co_return taken;
    }

private:
    std::string& bytes_;
};

using Outcome = std::expected<google::Json, google::McpFailure>;

asio::awaitable<void> three_requests(google::Mcp& mcp, std::vector<Outcome>& outcomes) {
    for (int i = 0; i < 3; ++i) {
        google::Json params{{"name", "gmail_get"}, {"arguments", {{"messageId", "m"}}}};
        auto outcome = co_await mcp.request("tools/call", std::move(params), std::chrono::seconds{30});
        outcomes.push_back(std::move(outcome));
    }
}

void check_written(std::string_view written, std::string_view input) {
    std::uint64_t next_request = 1;
    while (!written.empty()) {
        const auto end = written.find('\n');
        if (end == std::string_view::npos) fail("the client left a line without its line feed", input);
        const auto line = written.substr(0, end);
        written.remove_prefix(end + 1);
        const auto parsed = corvane::json::parse(line);
        if (!parsed || !parsed->is_object() || parsed->value("jsonrpc", "") != "2.0" || !parsed->contains("id"))
            fail("the client wrote a line that is no JSON-RPC message", input);
        if (parsed->contains("method")) {
            if (corvane::json::whole(*parsed, "id") != next_request++) fail("a request out of order", input);
        } else if (parsed->contains("result") == parsed->contains("error")) {
            fail("an answer without exactly one of result and error", input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    std::string written;
    std::vector<Outcome> outcomes;
    {
        asio::io_context context;
        corvane::rt::ManualClock clock;
        google::Mcp mcp{std::make_unique<Pieces>(input), std::make_unique<Collected>(written), clock};
        asio::co_spawn(context, three_requests(mcp, outcomes), asio::detached);
        context.run();
    }
    if (outcomes.size() != 3) fail("the requests did not all end", input);
    for (const auto& outcome : outcomes)
        if (!outcome && outcome.error() != google::McpFailure::sign_in_failed)
            fail("a failure other than sign_in_failed", input);
    check_written(written, input);
    return 0;
}
