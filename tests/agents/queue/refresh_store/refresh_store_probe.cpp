// Runs one queue operation in a process of its own, for the crash-point
// tests: `probe DIR OP [STEP before|after]` kills itself with SIGKILL at
// the chosen write step of that operation, else prints its answer.

#include <cstdio>
#include <string>
#include <string_view>

#include "agents/queue/refresh_store/refresh_store.h"
#include "refresh_store_test_support.h"
#include "support/killing_ops.h"

namespace {

using namespace corvane::agents::refresh_store;

std::string answer(const Result<>& done) { return done ? "ok" : "error: " + done.error(); }
// Prints ok whatever the bool says, so a settle that matched no input looks the same as one that
// did.
std::string answer(const Result<bool>& done) { return done ? "ok" : "error: " + done.error(); }
std::string answer(const std::expected<void, corvane::agents::session::ReceiptError>& done) {
    return done ? "ok" : "error: " + done.error().sentence;
}

}  // namespace

// Exit code 2 means bad arguments; a refused operation still returns 0, so the caller must read
// the printed line.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    namespace t = corvane::agents::refresh_store::testing;
    corvane::support::KillingOps ops;
    auto store = Store::load(std::filesystem::path{argv[1]} / "agents" / "context_refresh.json", ops);
    // Armed only once the file is loaded, so that the kill falls in the operation's own write. A
    // STEP without before or after runs the operation unarmed.
    if (argc >= 5) {
        ops.step = t::step_named(argv[3]);
        ops.after = std::string_view{argv[4]} == "after";
        ops.armed = true;
    }
    const std::string_view op = argv[2];
    // The same identity and attempt in every run let a later process act on the input an earlier
    // one accepted.
    const auto source = t::provenance();
    const auto origin = t::request(7, "a1");
    std::string out;
    if (op == "accept") {
        auto accepted = store.accept("s1", source, t::text("hi"), origin);
        // Here true is a newly saved input and false a repeat.
        out = accepted ? (*accepted ? "true" : "false") : "error: " + accepted.error();
    } else if (op == "take") {
        out = answer(store.receipt(source, origin, "dispatched", "s1"));
    } else if (op == "result") {
        out = answer(store.result(source, "s1", origin, t::reply_for(7), true));
    } else if (op == "acknowledge") {
        out = answer(store.acknowledge(source, "s1", origin, 3));
    } else if (op == "settle") {
        out = answer(store.settle_reply(source, "s1", t::reply_for(7)));
    } else {
        return 2;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}
