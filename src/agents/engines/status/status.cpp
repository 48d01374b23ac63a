/*
 * Turns the text and exit status of a sign-in probe into a SignInVerdict, and rebuilds an account
 * row from its previous one without running a probe. For Claude, control starts in
 * claude_status_verdict, which chooses between the probe's error, stdout and a wrapper line on
 * stderr, lets parse_claude_auth_status read the JSON and then sets parseable itself. For Codex,
 * parse_codex_login_status matches words in plain text and leaves parseable false. kept_account
 * reads no probe output: it works from the sign-in state already stored in the row.
 */
#include "agents/engines/status/status.h"

#include <chrono>

#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/fix.h"
#include "agents/engines/launch.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/support_text/support_text.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "json/reader.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::engines {

namespace {

constexpr std::string_view wrapper_prefix = "My Corvane's Claude wrapper:";

// An absent key and a value of another type both give none, so get is never called on a null or a
// number.
std::optional<std::string> string_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// None when the reader refuses the text. A bare number or array can still come back, so callers
// check is_object themselves.
std::optional<Json> parsed_json(std::string_view output) {
    auto parsed = json::parse(text::trim(output));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Leaves account and method empty, billing unknown and parseable false.
SignInVerdict state_only(SignedIn::State state) { return SignInVerdict{std::nullopt, SignedIn{state, std::nullopt}}; }

}  // namespace

std::optional<std::string> sign_in_subject(const EngineSpec& engine, const Tools& tools,
                                           const std::optional<std::filesystem::path>& adapter_dir) {
    if (engine.sign_in_check == SignInCheck::files) return std::string{"files"};
    auto binary = account_binary_for(engine, tools.cli, tools.node, tools.adapter.installed() == nullptr, adapter_dir);
    if (!binary) return std::nullopt;
    // With an adapter folder, an engine that runs the bundled Claude is named by that program, yet
    // the arguments still come from the account binary. Program /a/x with arguments auth and
    // status gives "/a/x auth status".
    std::string subject =
        path_text(engine.runs_bundled_claude && adapter_dir ? bundled_program(*engine.bundled_files, *adapter_dir)
                                                            : binary->program);
    for (const auto& arg : binary->args) subject += " " + arg;
    return subject;
}

// For Claude the presence of loggedIn is enough, whatever its type. For Codex a failed run still
// counts when its text holds "logged in" in any case, which "Not logged in" does too.
bool auth_status_parseable(SignInCheck kind, std::string_view output, bool success) {
    switch (kind) {
        case SignInCheck::claude_auth_status: {
            auto parsed = parsed_json(output);
            return parsed && parsed->is_object() && parsed->contains("loggedIn");
        }
        case SignInCheck::codex_login_status:
            return success || text::lower(output).find("logged in") != std::string::npos;
        case SignInCheck::acp_session:
        case SignInCheck::files: return true;
    }
    return true;
}

// A boolean loggedIn outranks the exit status; the exit status decides only when the output is not
// a JSON object or has no such boolean.
SignInVerdict parse_claude_auth_status(std::string_view output, bool success) {
    auto parsed = parsed_json(output);
    if (!parsed || !parsed->is_object()) return state_only(success ? SignedIn::State::yes : SignedIn::State::no);
    auto logged_in = parsed->find("loggedIn");
    if (logged_in != parsed->end() && logged_in->is_boolean() && logged_in->get<bool>()) {
        SignInVerdict verdict;
        verdict.signed_in = SignedIn{SignedIn::State::yes, string_member(*parsed, "authMethod")};
        const auto& method = verdict.signed_in.method;
        // An empty optional equals no string, so a missing or unfamiliar method leaves billing
        // unknown while the state stays yes.
        if (method == vendor::claude_account_method || method == "oauth_token")
            verdict.billing = Billing::subscription;
        else if (method == "api_key")
            verdict.billing = Billing::api_key;
        Account facts;
        facts.email = string_member(*parsed, "email");
        facts.plan = string_member(*parsed, "subscriptionType");
        facts.method = method;
        facts.organization_id = identity::text(*parsed, "orgId");
        facts.organization_name = identity::text(*parsed, "orgName");
        verdict.account = std::move(facts);
        return verdict;
    }
    // Reached only for false, as true has returned above. It must come before the success test, or
    // {"loggedIn":false} with a zero exit would read as signed in.
    if (logged_in != parsed->end() && logged_in->is_boolean()) return state_only(SignedIn::State::no);
    if (success)
        return SignInVerdict{std::nullopt, SignedIn{SignedIn::State::yes, string_member(*parsed, "authMethod")}};
    return state_only(SignedIn::State::no);
}

SignInVerdict claude_status_verdict(const ProbeOutput& probe) {
    // The outcome holds a string when the probe gave no finished run. Only a timeout counts as
    // stalled; other errors say nothing about the account, so they give unknown and not no.
    if (const auto* error = std::get_if<std::string>(&probe.outcome))
        return state_only(error->find("timed out after") != std::string::npos ? SignedIn::State::stalled
                                                                              : SignedIn::State::unknown);
    const auto& ran = std::get<ProbeOutput::Ran>(probe.outcome);
    const auto verdict_of = [](std::string_view output, bool success) {
        auto verdict = parse_claude_auth_status(output, success);
        // A state of no can come from JSON that says so or from output that could not be read;
        // this flag tells the two apart.
        verdict.parseable = auth_status_parseable(SignInCheck::claude_auth_status, output, success);
        return verdict;
    };
    // Any text on stdout is judged even after a failed exit, since a signed-out answer may arrive
    // that way. Stderr is searched only when the run failed and stdout is blank.
    if (ran.success || !text::trim(ran.stdout_text).empty()) return verdict_of(ran.stdout_text, ran.success);
    std::string_view rest = ran.stderr_text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // At the last line find gives npos; emptying rest there ends the loop, where end + 1 would
        // wrap to 0 and read the same text again.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto trimmed = text::trim(line);
        // The first line with the wrapper's prefix decides; later ones are not read.
        if (!trimmed.starts_with(wrapper_prefix)) continue;
        const auto said = text::trim(trimmed.substr(wrapper_prefix.size()));
        return state_only(said.starts_with("auth status ran past its deadline") ? SignedIn::State::stalled
                                                                                : SignedIn::State::unknown);
    }
    // No wrapper line: blank output is not JSON and the run failed, so the state is no and
    // parseable is false.
    return verdict_of(ran.stdout_text, false);
}

// A failed run gives no without a look at the text. A successful one is yes even when neither
// phrase is found; method then stays empty and billing unknown.
SignInVerdict parse_codex_login_status(std::string_view output, bool success) {
    if (!success) return state_only(SignedIn::State::no);
    SignInVerdict verdict = state_only(SignedIn::State::yes);
    const auto lower = text::lower(output);
    // Tested before "chatgpt", so text that holds both phrases counts as an API key.
    if (lower.find("api key") != std::string::npos) {
        verdict.signed_in.method = "api_key";
        verdict.billing = Billing::api_key;
    } else if (lower.find("chatgpt") != std::string::npos) {
        verdict.signed_in.method = "chatgpt";
        verdict.billing = Billing::subscription;
    }
    return verdict;
}

// Starts from a copy of the previous row, so a field not touched here keeps its last value,
// signed_in and provider included. The fix and readiness are worked out afresh from the current
// tools.
ProfileReadiness kept_account(const EngineSpec& engine, const shellenv::ShellEnv& env, const Tools& tools,
                              const std::optional<std::filesystem::path>& adapter_dir, const profiles::Profile* account,
                              const ProfileReadiness& previous) {
    ProfileReadiness row = previous;
    row.label = account != nullptr ? account->label : std::string{"Default"};
    row.folder = account != nullptr && account->adopted ? std::optional{account->config_dir} : std::nullopt;
    row.fix = fix_for(FixInputs{.engine = engine,
                                .env = env,
                                .cli = tools.cli,
                                .signed_in = row.signed_in,
                                .adapter = tools.adapter,
                                .node = tools.node,
                                .adapter_dir = adapter_dir,
                                .account = account,
                                .installer = tools.cli_installer,
                                .provider = row.provider});
    // Ready needs both a launch that resolves with the tools as they are now and a stored state of
    // yes; stalled and unknown do not count.
    row.ready = resolve_launch(engine, tools.cli, tools.node, tools.adapter).has_value() &&
                row.signed_in.state == SignedIn::State::yes;
    // Only ever turns can_login off. In other cases the value copied from the previous row stands.
    if (row.provider && row.provider->kind == ProviderKind::third_party && row.provider->credential) row.can_login = false;
    // These belong to the earlier probe and are cleared, so old figures are not shown as current.
    row.identity_check.reset();
    row.limits.reset();
    row.limits_probe.reset();
    row.capacity.reset();
    row.model_catalog.reset();
    // A token problem found earlier keeps its own fix in place of the one computed above, and the
    // token step below is skipped.
    if (previous.token_problem) {
        row.fix = previous.fix;
        return row;
    }
    // Seconds since the Unix epoch; a system clock set before 1970 would give a negative count,
    // which is passed on as 0.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    claude_token::apply(row, engine, env, account, secs < 0 ? 0 : secs);
    return row;
}

}  // namespace corvane::agents::engines
