/*
 * Turns the account facts an engine reports into comparable keys and decides from them whether an
 * account may start new sessions. A full key needs both an id and an email; observation_key falls
 * back to weaker forms, so a change can be noticed even without a full key. check compares one
 * account with the other profiles of its row, publish runs it over the whole row and stores the
 * results, and require runs it afresh for a single account. The only state kept here is the atomic
 * revision counter.
 */
#include "agents/engines/identity/identity.h"

#include <fmt/format.h>

#include "agents/engines/readiness.h"
#include "agents/engines/support_text/support_text.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "text/case.h"
#include "text/digest.h"
#include "text/trim.h"

namespace corvane::agents::identity {

namespace {

using Json = nlohmann::ordered_json;

// The limit counts bytes, not characters: 256 pass, 257 fail. The unsigned view matters because
// char may be signed, and a byte such as 0xC3 would then be negative and fail the c < 32 test.
// Bytes from 0x80 up pass apart from the pair tested below, so "é" (C3 A9) is accepted.
bool plain(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = bytes[i];
        if (c < 32 || c == 127) return false;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F) return false;
    }
    return true;
}

// The engine word of a method that carries an identity, and the id member.
std::optional<std::pair<std::string_view, const std::optional<std::string>*>> engine_of(const engines::Account& a) {
    // The returned pointer refers into the account passed in, so it is good only while that
    // account lives. It may point at an empty optional, which key tests before reading.
    if (a.method == "chatgpt") return std::pair{std::string_view{"codex"}, &a.account_id};
    if (a.method == engines::vendor::claude_account_method) return std::pair{std::string_view{"claude"}, &a.organization_id};
    return std::nullopt;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::optional<std::string> key(const engines::Account& account) {
    const auto engine = engine_of(account);
    if (!engine || !*engine->second || !account.email) return std::nullopt;
    const auto id = text::trim(**engine->second);
    const auto email = text::lower(text::trim(*account.email));
    if (!plain(id) || !plain(email)) return std::nullopt;
    // Hashing a JSON array instead of joined text keeps the border between the values: ("a", "bc")
    // and ("ab", "c") stay different.
    const Json pair = Json::array({std::string{id}, email});
    return fmt::format("{}:{}", engine->first, text::sha256_hex(pair.dump()));
}

std::optional<std::string> observation_key(const engines::Account& account) {
    // A provider host decides alone, before any id or email is looked at.
    if (account.provider_host) return "third_party/" + *account.provider_host;
    if (auto full = key(account)) return full;
    const auto engine = engine_of(account);
    if (!engine || (!account.email && !account.account_id && !account.organization_id)) return std::nullopt;
    const Json parts = Json::array(
        {account.email ? Json(text::lower(text::trim(*account.email))) : Json(nullptr),
         text_or_null(account.account_id), text_or_null(account.organization_id)});
    // The "partial" part keeps this key from equaling a full one, so an account whose missing
    // email turns up later counts as changed.
    return fmt::format("{}:partial:{}", engine->first, text::sha256_hex(parts.dump()));
}

std::optional<std::string> text(const Json& object, std::string_view member) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(member);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    // The name before :: is looked up among namespaces and types only, so this function's own name
    // does not hide the text namespace.
    const auto trimmed = text::trim(found->get_ref<const std::string&>());
    if (!plain(trimmed)) return std::nullopt;
    return std::string{trimmed};
}

bool accepts_session(const std::optional<std::string>& expected, const std::optional<engines::Account>& observed) {
    const auto seen = observed ? observation_key(*observed) : std::nullopt;
    // Two empty optionals are equal, so a session with no expected key is accepted only when the
    // observed account yields none either.
    return seen == expected;
}

bool changed(const std::optional<engines::Account>& before, const std::optional<engines::Account>& after) {
    // An account that yields no key looks the same as no account, so moving between those two is
    // not a change.
    const auto a = before ? observation_key(*before) : std::nullopt;
    const auto b = after ? observation_key(*after) : std::nullopt;
    return a != b;
}

Check check(const engines::EngineReadiness& row, const engines::ProfileReadiness& account) {
    const auto own = account.account ? key(*account.account) : std::nullopt;
    const bool signed_in = account.signed_in.state == engines::SignedIn::State::yes;
    const bool verified = signed_in && own.has_value();
    if (verified) {
        for (const auto& other : row.profiles) {
            if (other.signed_in.state != engines::SignedIn::State::yes || !other.account) continue;
            if (key(*other.account) != own) continue;
            // Row order decides who keeps the sign-in. If the first and third profiles share a
            // key, the third meets the first and is a duplicate, while the first meets itself here
            // and stops.
            if (other.id == account.id) break;
            return Check{.state = Check::State::duplicate,
                         .blocked = true,
                         .reason = fmt::format("Same signed-in account as {}. Use that account; this extra registration "
                                               "is unavailable for new sessions. Forget removes only this registration.",
                                               other.label),
                         .duplicate_of = other.id,
                         .action = "forget",
                         .waiting_on = std::nullopt};
        }
    }
    // A default account signed in with "chatgpt" but without a key could be the same sign-in as
    // this one, and the loop above cannot tell because it has no key to match.
    const engines::ProfileReadiness* unread_default = nullptr;
    for (const auto& other : row.profiles) {
        if (other.id != "default") continue;
        if (other.signed_in.state == engines::SignedIn::State::yes && other.signed_in.method == "chatgpt" &&
            (!other.account || !key(*other.account)))
            unread_default = &other;
        break;
    }
    if (engines::spec(row.id).compare_identities && account.id != "default" && signed_in &&
        account.signed_in.method == "chatgpt") {
        if (verified && unread_default == nullptr) return Check{.state = Check::State::reported};
        // This account is known and the default is not, so the block is lifted by reading the
        // default; waiting_on names it.
        if (verified)
            return Check{.state = Check::State::unverified,
                         .blocked = true,
                         .reason = fmt::format("Waiting for {} to be read, to rule out the same sign-in.",
                                               unread_default->label),
                         .duplicate_of = std::nullopt,
                         .action = "check_now",
                         .waiting_on = unread_default->id};
        Check unverified{.state = Check::State::unverified, .blocked = true};
        if (!account.limits_probe) {
            unverified.reason = fmt::format("{} hasn't been read yet. Check now.", account.label);
            // The limits were read and the account still lacks an email, so reading again is not
            // offered; signing in is.
            unverified.action = "check_now";
        } else if (account.limits_probe->state == engines::LimitsProbe::State::ok && account.account && !account.account->email) {
            unverified.reason = fmt::format("{} didn't report its email. Sign it in again.", account.label);
            unverified.action = "sign_in";
        } else {
            unverified.reason =
                fmt::format("{} couldn't be read. Check now, or sign it in again if it keeps failing.", account.label);
            unverified.action = "check_now";
        }
        return unverified;
    }
    // Accounts outside the comparison, the default among them, are not blocked here even when they
    // have no key.
    return Check{.state = verified ? Check::State::reported : Check::State::unavailable};
}

void publish(engines::EngineReadiness& row) {
    std::vector<Check> checks;
    checks.reserve(row.profiles.size());
    // Every check is worked out before the row is changed, so each one judges the same row.
    for (const auto& account : row.profiles) checks.push_back(check(row, account));
    for (std::size_t i = 0; i < row.profiles.size(); ++i) {
        if (checks[i].blocked) row.profiles[i].ready = false;
        row.profiles[i].identity_check = std::move(checks[i]);
    }
    // fetch_add returns the value before the increment: the first publication is stamped 1 and
    // leaves the counter at 2.
    row.identity_revision = revision().fetch_add(1);
    // Comes after the loop so that the mirror is made from the settled ready flags and checks.
    engines::mirror_default_profile(row);
}

// An empty result means the account may go ahead; a text is the refusal. The check is computed
// again from the row, not taken from the stored identity_check.
std::optional<std::string> require(const engines::EngineReadiness& row, std::string_view account_id) {
    const auto* account = row.profile(account_id);
    if (account == nullptr) return std::string{"this account is no longer registered"};
    auto result = check(row, *account);
    if (!result.blocked) return std::nullopt;
    return result.reason.value_or("Account identity is unverified");
}

std::atomic<std::uint64_t>& revision() {
    // Being local to the function, the counter is set up on first use, whichever thread or static
    // initializer calls first.
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

}  // namespace corvane::agents::identity
