/*
 * Builds the resource protection report and carries out the switch between modes. The state that
 * init registers holds the data folder, the enforcer and the settings; the page report and the
 * heartbeat both start from the same probe of the enforcer. A mode switch saves the file and
 * updates the held settings under one lock, calls the watchdog hooks after releasing it, and
 * answers with a fresh page report. Before init there is no report, and a switch is refused.
 */
#include "agents/resources/bridge/bridge.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/resources/arm.h"
#include "agents/resources/runner/runner.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/owners.h"
#include "rt/runtime.h"

namespace corvane::agents::resources::bridge {

namespace {

constexpr std::string_view log_target = "corvane::agents::resources::bridge";

void log_mode(Mode mode) { log::info(log_target, "resources: mode {}", word(mode)); }

boost::asio::awaitable<std::optional<json::Value>> report_json(framework::App& app);

}  // namespace

void init(framework::App& app, const std::filesystem::path& data_dir) {
    const auto settings = settings::load_local(data_dir);
    log_mode(settings.mode);
    app.manage<ResourcesState>(data_dir, resources::enforcer(), settings);
}

// One control that acts at one level is enough for the word; controls that act nowhere give
// "none".
std::string mechanism(std::string_view word, const Capabilities& capabilities) {
    for (const auto control : all_controls)
        for (const auto level : all_levels)
            if (capabilities.acts(control, level)) return std::string{word};
    return "none";
}

boost::asio::awaitable<std::optional<Report>> report(framework::App& app) {
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) co_return std::nullopt;
    // Read before the probe suspends: a switch made during the probe shows only in the next
    // report, whereas admission is read after it.
    const Mode mode = state->mode();
    auto capabilities =
        co_await arm_with(app.state<rt::Runtime>(), state->enforcer(), [](Enforcer& e) { return e.probe(); });
    if (!capabilities) co_return std::nullopt;
    const auto admission = runner::admission(app);
    co_return Report::make(mode, mechanism("cgroup", *capabilities), *capabilities, admission.open, admission.reason);
}

boost::asio::awaitable<std::expected<PageReport, std::string>> page_report(framework::App& app) {
    auto made = co_await report(app);
    if (!made) co_return std::unexpected(std::string{not_ready_text});
    co_return PageReport{.report = std::move(*made), .detail = runner::detail(app)};
}

nlohmann::ordered_json to_json(const PageReport& page) {
    auto out = resources::to_json(page.report);
    if (page.detail) out["detail"] = resources::to_json(*page.detail);
    return out;
}

void connect(machine::Owners& owners, framework::App& app) {
    // The lambda is not a coroutine itself. It passes app on as a parameter of report_json, so a
    // suspended report does not depend on the lambda's captures; app must outlive both.
    owners.resources = [&app] { return report_json(app); };
    owners.swap_remote_enforce = [](bool enforce) { return settings::swap_remote_enforce(enforce); };
}

namespace {

boost::asio::awaitable<std::optional<json::Value>> report_json(framework::App& app) {
    auto made = co_await report(app);
    if (!made) co_return std::nullopt;
    co_return resources::to_json(*made);
}

}  // namespace

std::expected<Switched, std::string> switch_mode(const std::filesystem::path& data_dir, Mode mode) {
    const auto path = data_dir / "agents" / "resources.json";
    // Starts from the file, not from the settings held in memory, so that the other stored fields
    // are written back as they were found.
    auto stored = settings::Settings::load(path);
    if (stored.mode == mode) return Switched{.settings = stored, .changed = false};
    stored.mode = mode;
    if (auto saved = stored.save(path); !saved) return std::unexpected(std::move(saved.error()));
    // Only after a successful save: a failed one leaves the runner and the file's readers with the
    // old mode.
    runner::refresh();
    return Switched{.settings = stored, .changed = true};
}

boost::asio::awaitable<std::expected<PageReport, std::string>> set_mode(framework::App& app, std::string mode) {
    Mode wanted = Mode::personal;
    if (mode == "dedicated")
        wanted = Mode::dedicated;
    else if (mode != "personal")
        co_return std::unexpected(std::string{unknown_mode_text});
    // Tested after the word, so an unknown mode gets its own message even when headless.
    if (headless::flags().headless) co_return std::unexpected(std::string{headless_text});
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) co_return std::unexpected(std::string{not_ready_text});
    auto& runtime = app.state<rt::Runtime>();
    // The lock is held across file reads and writes, so this runs on the blocking pool. It is
    // taken and released inside the job, never across a co_await, where the coroutine could resume
    // on another thread.
    auto switched = co_await rt::blocking(runtime, [state, wanted]() -> std::expected<Switched, std::string> {
        return state->with_settings([&](settings::Settings& held) -> std::expected<Switched, std::string> {
            auto result = switch_mode(state->data_dir(), wanted);
            if (!result) return result;
            // Reached only once the file holds the mode. It also runs when the mode was the same
            // already, which brings the held settings in line with the file.
            settings::set_local_enforce(result->settings.enforce);
            held = result->settings;
            if (result->changed) log_mode(result->settings.mode);
            return result;
        });
    });
    if (!switched) co_return std::unexpected(std::move(switched.error()));
    if (switched->changed) {
        const bool dedicated = wanted == Mode::dedicated;
        const auto watchdog = state->watchdog();
        bool done = false;
        // The hooks are a copy, so they run without the state's locks. If the hook throws or
        // answers false, the saved mode stays and no restart is offered.
        if (watchdog.switched) {
            try {
                done = co_await rt::blocking(runtime, [turn = watchdog.switched, on = dedicated] { return turn(on); });
            } catch (const std::exception&) {
                done = false;
            }
        }
        const char* under = std::getenv("MY_CORVANE_WATCHDOG");
        const bool under_watchdog = under != nullptr && std::string_view{under} == "1";
        // A restart is offered only when the watchdog was just turned on for dedicated mode and
        // this process does not already run under it.
        if (done && dedicated && !under_watchdog && watchdog.offer_restart) watchdog.offer_restart();
    }
    co_return co_await page_report(app);
}

}  // namespace corvane::agents::resources::bridge
