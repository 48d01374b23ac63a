/*
 * Checks the router from two sides: its command table as plain data, and its handling of real
 * calls. The table tests need no application. The others use RouterTest, which builds the whole
 * program with a single worker, sends invocations through route() and collects the replies in an
 * Answers object that notes the thread each came on. WorkerGate stalls that one worker, so a test
 * can separate what the router does before it returns from what a task does later. A derived
 * fixture swaps the program for a bare app to show what happens without a runtime.
 */
#include "app/router.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/setup.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "local_call.h"
#include "program.h"

namespace corvane {
namespace {

using framework::Handled;
using json = nlohmann::ordered_json;
namespace router = app::router;

// Names an argument's type as the expected rows below write it. The switch has no default, so a
// compiler with that warning on points at a new enumerator; one that slips through yields "?" and
// fails the comparison.
std::string_view type_word(const router::Argument& argument) {
    switch (argument.type) {
        case router::Type::string: return "string";
        case router::Type::boolean: return "bool";
        case router::Type::uint: return "uint";
        case router::Type::uint32: return "uint32";
        case router::Type::path: return "path";
        case router::Type::any: return "any";
        case router::Type::string_list: return "[string]";
        case router::Type::uint_list: return "[uint]";
        case router::Type::object:
        // Both object kinds return the bare type name. Unlike the string and uint lists, an object
        // list gets its brackets later, in describe().
        case router::Type::object_list: return argument.object_type;
    }
    return "?";
}

// One entry in the notation of the command table's own documentation.
std::string describe(const router::Command& command) {
    std::vector<std::string> parts;
    // The calling window is supplied by the router and not by the page's arguments, so it is
    // written first and without a key.
    if (command.caller == router::Caller::window) parts.emplace_back("calling window");
    for (const auto& argument : command.arguments()) {
        const auto type = type_word(argument);
        // An optional object list shows both marks: key "attachments" with type
        // agents::commands::Attachment becomes "attachments?: [agents::commands::Attachment]". A
        // required string "sid" becomes "sid: string".
        parts.push_back(fmt::format("{}{}: {}", argument.key, argument.presence == router::Presence::optional ? "?" : "",
                                    argument.type == router::Type::object_list ? fmt::format("[{}]", type)
                                                                               : std::string{type}));
    }
    // A command that takes just the calling window has one part and so does not read "none".
    return parts.empty() ? "none" : fmt::format("{}", fmt::join(parts, "; "));
}

// Pins the whole table: a command added, removed, reordered or given other arguments must be
// changed here as well.
TEST(CommandTable, HoldsEveryCommandWithItsModeAndArguments) {
    struct Row {
        std::string_view name, mode, arguments;
    };
    // Rows stand in byte order of their names, where an underscore sorts before a lower-case
    // letter: agent_engine_versions comes before agent_engines, and agent_repo_set before
    // agent_repos. Rows are matched with the table by index, so a new command belongs at the same
    // position in both.
    const Row expected[] = {
        {"agent_binding_list", "task", "group: uint"},
        {"agent_binding_set", "task", "group: uint; agent: uint; engine: string; profile: string; fallbacks?: [agents::profiles::FallbackAccount]; ownershipEpoch?: uint; capacityModels?: [string]"},
        {"agent_browser_control", "task", "sid: string; action: string; askId?: string; option?: string; url?: string"},
        {"agent_browser_sites", "task", "gid: uint; op: string; host?: string"},
        {"agent_browser_state", "task", "gid: uint"},
        {"agent_engine_install", "task", "engine: string"},
        {"agent_engine_login", "task", "engine: string; profile?: string; mode?: string; email?: string; reauthenticate?: bool"},
        {"agent_engine_update", "task", "engine: string"},
        {"agent_engine_versions", "task", "engine: string"},
        {"agent_engines", "task", "force?: bool; usageOnly?: bool; engine?: string; profile?: string"},
        {"agent_invocation_accept", "task", "id: uint"},
        {"agent_invocation_decline", "task", "id: uint"},
        {"agent_pick_files", "task", "calling window; kind: string"},
        {"agent_profile_set", "task", "calling window; engine: string; op: string; id?: string; label?: string"},
        {"agent_provider_setup", "task", "provider: string; label: string; apiKey: string"},
        {"agent_repo_pick", "task", "calling window; key?: string; op?: string; repository?: string; from?: path"},
        {"agent_repo_set", "task", "key: string; path: path; op?: string"},
        {"agent_repos", "task", "group?: uint"},
        {"agent_resources", "task", "none"},
        {"agent_resources_set_mode", "task", "mode: string"},
        {"agent_session_add_folder", "task", "sid: string; path: path"},
        {"agent_session_archive", "task", "sid: string; archived: bool"},
        {"agent_session_cancel", "task", "sid: string"},
        {"agent_session_close", "task", "sid: string"},
        {"agent_session_continue", "task", "sid: string; profile?: string; allowPaidUsage?: bool"},
        {"agent_session_history", "task", "sid: string; afterSeq?: uint"},
        {"agent_session_list", "task", "none"},
        {"agent_session_permission", "task", "sid: string; requestId: string; optionId: string"},
        {"agent_session_pin", "task", "sid: string; pinned: bool"},
        {"agent_session_prompt", "task", "sid: string; text: string; attachments?: [agents::commands::Attachment]; inputId?: string"},
        {"agent_session_rename", "task", "sid: string; label?: string"},
        {"agent_session_reveal", "task", "sid: string"},
        {"agent_session_set_option", "task", "sid: string; configId: string; value: any"},
        {"agent_session_share_result", "task", "sid: string; kind: string"},
        {"agent_session_start", "task", "spec: agents::commands::StartRequest"},
        {"agent_skills_check", "task", "cwd: path; engine: string; names: [string]"},
        {"agent_skills_install", "task", "cwd: path; engine: string"},
        {"agent_start_refused", "task", "group: uint; agent: uint; ownershipEpoch: uint; reason: string"},
        {"agent_startup_choose", "task", "calling window; generation: uint; selected: [uint]"},
        {"agent_startup_state", "task", "calling window"},
        {"app_info", "synchronous", "none"},
        {"assistant_open", "task", "none"},
        {"assistant_open_main", "task", "calling window; route: string"},
        {"assistant_send", "task", "calling window; reference: any"},
        {"assistant_set_on_top", "task", "on: bool"},
        {"assistant_set_shortcut", "task", "accelerator: string"},
        {"assistant_set_wide", "task", "calling window; on: bool"},
        {"assistant_state", "task", "none"},
        {"assistant_take_refs", "task", "calling window"},
        {"assistant_watch_pointer", "task", "calling window; on: bool"},
        {"auth_begin_sign_in", "task", "fresh?: bool"},
        {"auth_get_token", "synchronous", "none"},
        {"auth_refresh", "task", "none"},
        {"auth_sign_out", "task", "none"},
        {"auth_status", "synchronous", "none"},
        {"browser_view_bounds", "task", "calling window; rect: browser_view::PageRect; seq?: uint"},
        {"browser_view_control", "task", "calling window; action: string; seq?: uint"},
        {"browser_view_navigate", "task", "calling window; url: string"},
        {"browser_view_open", "task", "calling window; rect: browser_view::PageRect; seq?: uint"},
        {"browser_view_status", "task", "calling window"},
        {"machine_status", "synchronous", "none"},
        {"mcp_connection_install", "task", "clientId: string"},
        {"mcp_connections_list", "task", "none"},
        {"my_agent_lanes_get", "task", "source: agents::session::AgentProvenance"},
        {"my_agent_lanes_set", "task", "source: agents::session::AgentProvenance; config: agents::personal_jobs::Config; expected: uint"},
        {"notify_badge", "synchronous", "count: uint32"},
        {"notify_open_settings", "synchronous", "none"},
        {"notify_request", "task", "none"},
        {"notify_show", "synchronous", "title: string; body?: string; route?: string; elsewhere?: bool; target?: string"},
        {"notify_status", "task", "none"},
        {"open_call_window", "task", "calling window; room: uint; nonce: string"},
        {"open_item_window", "task", "group: uint; item: uint"},
        {"open_mockup_window", "task", "calling window; group: uint; mockup: uint"},
        {"open_session_window", "task", "calling window; group: uint; sid: string; replace?: bool"},
        {"text_size", "synchronous", "size?: string"},
        {"update_apply", "task", "action: string"},
        {"update_status", "synchronous", "none"},
        {"window_control", "synchronous", "calling window; action: string"},
    };
    const auto table = router::command_table();
    // Must stop the test on a mismatch, because the loop uses one index for both arrays.
    ASSERT_EQ(table.size(), std::size(expected));
    std::size_t synchronous = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].mode == router::Mode::synchronous ? "synchronous" : "task", expected[i].mode);
        EXPECT_EQ(describe(table[i]), expected[i].arguments);
        // Compares addresses, so the lookup has to return the table's own entry and not an equal
        // copy.
        EXPECT_EQ(router::find_command(expected[i].name), &table[i]);
        synchronous += table[i].mode == router::Mode::synchronous ? 1 : 0;
    }
    // A separate total, so that changing a command's mode in both the table and its row still
    // needs a deliberate change here.
    EXPECT_EQ(synchronous, 10u);
}

// Each name differs from a real one by case, separator, surrounding white space or a single byte,
// or belongs to something outside the table. A lookup that trims, folds case or compares a prefix
// would accept one of them.
TEST(CommandTable, SelectsOnlyTheExactWholeName) {
    const std::string_view others[] = {
        "",
        "app_inf",  // 7 bytes
        "Window_control",
        "WINDOW_CONTROL",
        "window-control",
        "windowControl",
        " window_control",
        "window_control ",
        "window_control\n",
        "window_contro",
        "agent_energy_check",  // in the permission manifest, never in the table
        "agent_session_share_resultx",  // 27 bytes
        "plugin:event|listen",
    };
    for (auto name : others) {
        SCOPED_TRACE(name);
        EXPECT_EQ(router::find_command(name), nullptr);
    }
    // The counterpart to the refusals above: names at both ends of the length range are found, so
    // a length check that is off by one in either direction shows up.
    ASSERT_NE(router::find_command("app_info"), nullptr);  // 8 bytes, the shortest
    ASSERT_NE(router::find_command("agent_session_share_result"), nullptr);  // 26 bytes, the longest
}

// Compares with an empty list instead of testing for emptiness, so that a failure prints the names
// that lack a handler.
TEST(CommandTable, OnlyTheBuiltAreasCommandsHaveHandlers) {
    EXPECT_EQ(router::not_built_commands(), std::vector<std::string_view>{});
}

// What came back through a call's reply, and on which thread.
struct Answer {
    // Starts as false, so an Answer that was never filled in reads as a refusal with a null value.
    bool ok = false;
    json value;
    // Stays false when the fixture has no runtime to ask.
    bool on_worker = false;
    std::thread::id thread;
};

// Collects replies that may arrive on a worker while the test's thread reads them, which is why
// each access takes the mutex and readers get copies.
class Answers {
public:
    // The runtime is borrowed and may be null, as it is for the bare app.
    explicit Answers(rt::Runtime* runtime) : runtime_{runtime} {}

    // The sink points to this object, which must therefore outlive each reply that uses it.
    framework::Reply::Sink sink() {
        return [this](bool ok, json value) {
            // Runs inside the sink, on the thread that delivers the reply; asked anywhere else it
            // would describe the wrong thread.
            const bool on_worker = runtime_ != nullptr && runtime_->in_worker();
            std::lock_guard lock{mutex_};
            answers_.push_back(Answer{ok, std::move(value), on_worker, std::this_thread::get_id()});
        };
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock{mutex_};
        return answers_.size();
    }
    // Needs at least one recorded answer, since back() on an empty vector is undefined. Callers
    // check size() first.
    [[nodiscard]] Answer last() const {
        std::lock_guard lock{mutex_};
        return answers_.back();
    }
    [[nodiscard]] std::vector<Answer> all() const {
        std::lock_guard lock{mutex_};
        return answers_;
    }

private:
    rt::Runtime* runtime_;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;  // guarded by mutex_
};

// Holds the runtime's only worker until released, so a test can see what
// the router did before any task ran.
class WorkerGate {
public:
    // Returns once the worker is inside the blocking task. It holds one thread, so it stalls the
    // runtime completely just when that runtime has a single worker, as RouterTest's has.
    explicit WorkerGate(rt::Runtime& runtime) {
        // The task sets held_ through the gate and from then on uses its own copy of the shared
        // future. Sharing the future also keeps the lambda copyable.
        boost::asio::post(runtime.executor(), [this, opened = open_.get_future().share()] {
            held_.set_value();
            opened.wait();
        });
        // Without this wait the test could route its calls before the worker was occupied, and an
        // early answer would look like a fault of the router.
        held_.get_future().wait();
    }
    // Opens the gate on the way out of a test that stopped at a failed assertion; otherwise the
    // worker would still be blocked when TearDown ends the program.
    ~WorkerGate() { release(); }
    // May be called more than once, as the destructor calls it again after a test did. The flag is
    // needed because a second set_value() on a promise throws.
    void release() {
        if (!released_) open_.set_value();
        released_ = true;
    }

private:
    std::promise<void> open_;
    std::promise<void> held_;
    bool released_ = false;
};

[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// The program assembled through its own setup, its router called as the
// framework calls it.
class RouterTest : public ::testing::Test {
protected:
    // Leaves the choice to start(), so a derived fixture can override this one line and keep the
    // rest.
    void SetUp() override { start(Runtime::registered); }

    enum class Runtime { registered, missing };
    // Builds one of two applications and points app_ at it, so that route() and call() work the
    // same with either.
    void start(Runtime runtime) {
        if (runtime == Runtime::missing) {
            // Nothing registered at all: not even the runtime.
            auto created = framework::App::create(framework::AppConfig{});
            ASSERT_TRUE(created) << framework::to_message(created.error());
            // On this path program_ and runtime_ stay null; tests that use the bare app must not
            // touch them.
            bare_ = std::move(*created);
            app_ = bare_.get();
        } else {
            support::use_private_homes(home_.path());
            auto params = test::quiet_params(home_.path(), opened_);
            // Replaces the local address of quiet_params(). The my_agent_lanes_set case below
            // names this same origin as its source.
            params.api_base = "https://api.corvane.example";
            // One worker, so a test can hold it and see the router return first.
            program_ = std::make_unique<test::Program>(
                test::ProgramOptions{.asset_root = std::string{test::e2e_pages},
                                     .runtime = rt::RuntimeOptions{.workers = 1, .blocking_threads = 2}},
                std::move(params));
            app_ = &program_->app();
            runtime_ = &app_->state<rt::Runtime>();
        }
        // Comes last because it takes the runtime pointer, which is set in the branch above or
        // left null.
        answers_ = std::make_unique<Answers>(runtime_);
    }
    // Ends the program while answers_ still exists, so a reply sent as its tasks stop has
    // somewhere to go. The borrowed runtime_ is cleared first because it points into that program.
    void TearDown() override {
        runtime_ = nullptr;
        program_.reset();
        bare_.reset();
    }

    // Returns what the router said, without waiting. The invocation is a local that ends with this
    // function, so a command that answers later must already have taken over its reply and
    // arguments.
    Handled route(std::string command, json arguments, std::string window = "main") {
        auto call = test::local_call(std::move(command), std::move(arguments), std::move(window), answers_->sink());
        return router::route(*app_, call);
    }

    // Routes a call and waits for its answer.
    Answer call(std::string command, json arguments, std::string window = "main") {
        // Counting first tells the new answer from those of earlier calls. This holds for one call
        // at a time: with another still pending, its answer could be taken for this one.
        const std::size_t before = answers_->size();
        EXPECT_EQ(route(std::move(command), std::move(arguments), std::move(window)), Handled::yes);
        EXPECT_TRUE(support::wait_until([&] { return answers_->size() > before; }));
        // When no answer came, the expectation above has already failed; the empty Answer avoids
        // calling last() on an empty list.
        return answers_->size() > before ? answers_->last() : Answer{};
    }

    support::TempDir home_{"corvane-router"};
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
    std::unique_ptr<framework::App> bare_;
    // Points into program_ or bare_, whichever start() built, and owns nothing.
    framework::App* app_ = nullptr;
    // Null when the bare app is used.
    rt::Runtime* runtime_ = nullptr;
    std::unique_ptr<Answers> answers_;
};

// An unknown name must come back as Handled::no with its reply untouched.
TEST_F(RouterTest, NamesOutsideTheTableAreNotHandledAndLeaveTheReplyAlone) {
    for (std::string name : {"", "windowControl", "window-control", "Window_control", "agent_energy_check",
                             "agent_session_share_resultx", "app_inf"}) {
        SCOPED_TRACE(name);
        // Built by hand and not through the fixture's route(), because the test has to look at the
        // reply after the router returned.
        framework::Invocation call{.command = name,
                                   .arguments = json::object(),
                                   .window_label = "main",
                                   .webview_label = "main",
                                   .page_kind = framework::PageKind::local,
                                   .origin = {},
                                   .reply = framework::Reply{answers_->sink(), name}};
        EXPECT_EQ(router::route(*app_, call), Handled::no);
        // The framework answers an unhandled call itself, so the reply is still its to use.
        EXPECT_TRUE(call.reply.is_pending());
        // Using the reply here proves it still works, and leaves no call pending at the end of the
        // round.
        call.reply.resolve(nullptr);
    }
}

// The text of each refusal tells how far the call came: "invalid args" means that reading stopped
// at the named key, anything else was said by the command's own handler.
TEST_F(RouterTest, ArgumentsAreReadInOrderAndTheFirstFailureStopsTheCall) {
    struct Case {
        std::string_view command;
        std::string_view arguments;
        std::string_view error;  // the rejection text
    };
    // Several rows hold more than one fault to pin the order. With agent "x" and reason 7 but no
    // group, the missing group is reported; add group 1 and agent is next, while reason is still
    // not mentioned. For numbers, 4294967296 is one more than a uint32 can hold, and 1.0 is
    // refused as floating point although its value is whole. An unknown top-level key such as
    // after_seq is ignored, whereas an unknown field inside the lanes config is refused.
    const Case cases[] = {
        // Both modes report the first argument that cannot be read, and only it.
        {"agent_session_cancel", R"({})", "invalid args `sid` for command `agent_session_cancel`: missing field `sid`"},
        {"agent_session_cancel", R"({"sid":5})",
         "invalid args `sid` for command `agent_session_cancel`: invalid type: integer `5`, expected a string"},
        {"agent_session_cancel", R"({"sid":null})",
         "invalid args `sid` for command `agent_session_cancel`: invalid type: null, expected a string"},
        {"agent_start_refused", R"({"agent":"x","reason":7})",
         "invalid args `group` for command `agent_start_refused`: missing field `group`"},
        {"agent_start_refused", R"({"group":1,"agent":"x","reason":7})",
         "invalid args `agent` for command `agent_start_refused`: invalid type: string \"x\", expected u64"},
        {"notify_show", R"({"body":1})", "invalid args `title` for command `notify_show`: missing field `title`"},
        {"notify_badge", R"({"count":4294967296})",
         "invalid args `count` for command `notify_badge`: invalid value: integer `4294967296`, expected u32"},
        {"agent_binding_list", R"({"group":-1})",
         "invalid args `group` for command `agent_binding_list`: invalid value: integer `-1`, expected u64"},
        {"agent_binding_list", R"({"group":1.0})",
         "invalid args `group` for command `agent_binding_list`: invalid type: floating point `1.0`, expected u64"},
        {"agent_startup_choose", R"({"generation":1,"selected":[1,"2"]})",
         "invalid args `selected` for command `agent_startup_choose`: invalid type: string \"2\", expected u64"},
        {"agent_skills_check", R"({"cwd":"/tmp","engine":"e","names":"a"})",
         "invalid args `names` for command `agent_skills_check`: invalid type: string \"a\", expected a sequence"},
        {"agent_session_start", R"({"spec":[]})",
         "invalid args `spec` for command `agent_session_start`: invalid type: sequence, expected struct StartRequest"},
        {"agent_session_start", R"({"spec":{"cwd":"/tmp","anchor":{"kind":"item","group":1,"id":2}}})",
         "invalid args `spec` for command `agent_session_start`: missing field `engine`"},
        {"agent_binding_set", R"({"group":1,"agent":2,"engine":"e","profile":"p","fallbacks":[{},3],"ownershipEpoch":"x"})",
         "invalid args `fallbacks` for command `agent_binding_set`: invalid type: integer `3`, expected struct FallbackAccount"},
        {"agent_repo_set", R"({"key":"k","path":false})",
         "invalid args `path` for command `agent_repo_set`: invalid type: boolean `false`, expected a string"},
        // A key in snake_case is a different key, hence absent.
        {"agent_provider_setup", R"({"provider":"p","label":"l","api_key":"k"})",
         "invalid args `apiKey` for command `agent_provider_setup`: missing field `apiKey`"},
        {"agent_session_set_option", R"({"sid":"s","configId":"c"})",
         "invalid args `value` for command `agent_session_set_option`: missing field `value`"},
        {"agent_session_prompt", R"({"sid":"s","text":"t","attachments":[1]})",
         "invalid args `attachments` for command `agent_session_prompt`: invalid type: integer `1`, expected struct Attachment"},
        {"agent_session_prompt", R"({"sid":"s","text":"t","attachments":[{"name":"a"}]})",
         "invalid args `attachments` for command `agent_session_prompt`: missing field `path`"},
        // Readable arguments reach the handler: a built one, which knows no
        // session "s", or the not-built one.
        {"agent_session_history", R"({"sid":"s","after_seq":"x"})", "unknown session"},
        {"agent_session_history", R"({"sid":"s","afterSeq":null})", "unknown session"},
        {"agent_session_history", R"({"sid":"s","afterSeq":3,"other":[]})", "unknown session"},
        {"agent_session_set_option", R"({"sid":"s","configId":"c","value":null})", "unknown session"},
        {"agent_session_prompt", R"({"sid":"s","text":"","attachments":null})", "unknown session"},
        {"agent_binding_set", R"({"group":1,"agent":2,"engine":"e","profile":"p","fallbacks":null,"capacityModels":["m"]})",
         "sign in to choose or start an agent account"},
        {"my_agent_lanes_set",
         R"({"source":{"ownership_epoch":0,"origin":"https://api.corvane.example","owner":1},)"
         R"("config":{"revision":1,"policy":"ask","allow_paid_usage":false,"lanes":{},"name":"x"},"expected":1})",
         "invalid args `config` for command `my_agent_lanes_set`: unknown field `name`, expected one of `revision`, "
         "`policy`, `allow_paid_usage`, `lanes`"},
        {"agent_startup_state", R"({})", "sign in to choose or start an agent account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.arguments));
        // The arguments are parsed from text so that 1.0 stays a floating point number and
        // 4294967296 an integer, which the expected messages distinguish.
        const Answer answer = call(std::string{c.command}, json::parse(c.arguments));
        // Holds for the rows with readable arguments too: their handlers refuse for want of a
        // session or a sign-in.
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
}

// Uses a command with two optional arguments, so one can be wrong or null while the other is null
// or left out.
TEST_F(RouterTest, OptionalArgumentsTreatNullAsAbsent) {
    // The same wrong value fails whether or not a later optional key is null or absent.
    for (std::string_view tail : {"", R"(,"allowPaidUsage":null)"}) {
        SCOPED_TRACE(tail);
        // Doubled braces are literal ones to fmt, and the single pair takes the tail: the second
        // round sends {"sid":"s","profile":1,"allowPaidUsage":null}.
        const auto faulty = call("agent_session_continue", json::parse(fmt::format(R"({{"sid":"s","profile":1{}}})", tail)));
        EXPECT_EQ(faulty.value,
                  "invalid args `profile` for command `agent_session_continue`: invalid type: integer `1`, expected a string");
        // With null in place of 1 the reading succeeds, and the handler's own "unknown session"
        // proves it was reached.
        const auto none = call("agent_session_continue", json::parse(fmt::format(R"({{"sid":"s","profile":null{}}})", tail)));
        EXPECT_EQ(none.value, "unknown session");
    }
}

// Uses route() and not call(), since waiting for the answer would hide one that came late.
TEST_F(RouterTest, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
    ASSERT_EQ(route("app_info", json::object()), Handled::yes);
    ASSERT_EQ(answers_->size(), 1u);
    EXPECT_FALSE(answers_->last().on_worker);
    // Being off the workers is not enough: the answer has to come from the very thread that called
    // the router.
    EXPECT_EQ(answers_->last().thread, std::this_thread::get_id());
    EXPECT_TRUE(answers_->last().ok);
}

// With the only worker held, a task cannot run, so whatever is answered before the release was
// answered by the router itself.
TEST_F(RouterTest, TaskCommandsAnswerFromTheRuntimeAfterTheRouterReturned) {
    WorkerGate gate{*runtime_};
    // A faulty argument too is read only in the task.
    ASSERT_EQ(route("agent_session_cancel", json::object()), Handled::yes);
    ASSERT_EQ(route("assistant_state", json::object()), Handled::yes);
    // Neither call has been answered, not even the one without its sid: the router took both and
    // left the reading to their tasks.
    EXPECT_EQ(answers_->size(), 0u);
    gate.release();
    // The wait must stop the test if it fails, as the checks below expect two rejections.
    ASSERT_TRUE(support::wait_until([&] { return answers_->size() == 2; }));
    // Two tasks may finish in either order.
    std::vector<std::string> rejections;
    for (const auto& answer : answers_->all()) {
        EXPECT_TRUE(answer.on_worker);
        EXPECT_FALSE(answer.ok);
        rejections.push_back(answer.value.get<std::string>());
    }
    // Sorting makes the comparison independent of which task finished first; "invalid" then comes
    // before "the".
    std::ranges::sort(rejections);
    EXPECT_EQ(rejections, (std::vector<std::string>{
                              "invalid args `sid` for command `agent_session_cancel`: missing field `sid`",
                              "the assistant window is not available in this build",
                          }));
}

// Repeats the fixture with a bare app in which no runtime is registered.
class RouterWithoutRuntimeTest : public RouterTest {
protected:
    void SetUp() override { start(Runtime::missing); }
};

// The command still counts as handled, but its reply is a rejection that names the missing state.
// It is there as soon as route() returns, since there is no worker to deliver it later.
TEST_F(RouterWithoutRuntimeTest, TaskCommandsAreRejected) {
    ASSERT_EQ(route("agent_session_list", json::object()), Handled::yes);
    ASSERT_EQ(answers_->size(), 1u);
    EXPECT_EQ(answers_->last().value, "state `rt::Runtime` is not registered for command `agent_session_list`");
}

// Takes one synchronous command through its three outcomes: an action it does not know, a missing
// argument and a success.
TEST_F(RouterTest, WindowControlActsOnTheCallingWindow) {
    // "maximize" is a readable string, so it passes the argument check and is refused by the
    // command itself, in contrast to the missing action below.
    const auto unknown = call("window_control", json{{"action", "maximize"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "unknown window action");
    const auto missing = call("window_control", json::object());
    EXPECT_EQ(missing.value, "invalid args `action` for command `window_control`: missing field `action`");
    const auto minimised = call("window_control", json{{"action", "minimize"}});
    EXPECT_TRUE(minimised.ok);
    // Success carries no data, so the page receives null.
    EXPECT_EQ(minimised.value, nullptr);
    EXPECT_EQ(minimised.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane
