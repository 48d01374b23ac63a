// A connection's address from the extension's tool texts, and the removal
// of an account.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/google/connect.h"
#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "support/core.h"
#include "support/google_account.h"

namespace corvane::agents::google {
namespace {

namespace fs = std::filesystem;

TEST(ConnectAddresses, PlausibleAddressesFromTheProfileAndTheCalendars) {
    // The local part is 244 bytes and the domain part, from the @ on, is 11, which makes 255.
    // Dropping the first byte gives 254, so the pair sits on either side of the length limit: 254
    // is accepted and 255 refused.
    const std::string long_address = std::string(244, 'a').append("@x.org.uk.e");  // 255 bytes
    const std::string longest = long_address.substr(1);
    struct Case {
        std::string text;
        std::optional<std::string> address;
    };
    // White space around the address is trimmed, including U+00A0 and U+3000, and letter case is
    // kept. Inside the address a space, a line separator or a control character refuses the whole
    // text instead of being cut out. The dot has to come after the @, so "a.b@c" fails just as
    // "a@b" does.
    const std::vector<Case> plausible{
        {" ann@x.org ", "ann@x.org"},
        {"\u00a0Ann@X.org\u3000", "Ann@X.org"},
        {longest, longest},
        {"@x.org", std::nullopt},
        {"a@b", std::nullopt},
        {"a.b@c", std::nullopt},
        {"a b@x.org", std::nullopt},
        {"a\u2028b@x.org", std::nullopt},
        {"a\x07@x.org", std::nullopt},
        {"a\u0085b@x.org", std::nullopt},
        {long_address, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : plausible) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plausible_email(c.text), c.address);
    }

    const std::vector<Case> profiles{
        // A later primary element wins over an earlier plain one.
        {R"({"emailAddresses":[{"value":"first@x.org"},{"value":"ann@x.org","metadata":{"primary":true}}]})",
         "ann@x.org"},
        // An unusable primary falls through to the elements in order.
        {R"({"emailAddresses":[{"value":"@x.org"},{"value":"a@b"},{"value":"a b@x.org"},)"
         R"({"value":")" + long_address + R"(","metadata":{"primary":true}},{"value":" me@x.org "}]})",
         "me@x.org"},
        {R"({"emailAddresses":[{"value":7},{"metadata":{"primary":"true"},"value":"p@x.org"}]})", "p@x.org"},
        {R"({"emailAddresses":{"value":"ann@x.org"}})", std::nullopt},
        {R"([{"value":"ann@x.org"}])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : profiles) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(email_from_profile(c.text), c.address);
    }

    const std::vector<Case> calendars{
        {R"([{"id":"team@group.calendar.google.com"},{"id":"me@x.org"}])", "me@x.org"},
        {R"([{"id":"primary"},{"id":3},{"summary":"x"},"me@x.org",{"id":"en.usa#holiday@group.v.calendar.google.com"}])",
         std::nullopt},
        {R"({"id":"me@x.org"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : calendars) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(email_from_calendars(c.text), c.address);
    }
}

// The keychain as seen from a removal; it can be made to refuse.
class Items final : public KeyStore {
public:
    std::expected<std::optional<std::string>, std::string> get(std::string_view) override { return std::nullopt; }
    std::expected<void, std::string> put(std::string_view, std::string_view) override { return {}; }
    // The name is noted before the refusal is decided, so a refused removal is counted in the list
    // as well.
    std::expected<void, std::string> remove(std::string_view local) override {
        removed.emplace_back(local);
        if (refuse) return std::unexpected(std::string{"the keychain is locked"});
        return {};
    }
    bool refuse = false;
    std::vector<std::string> removed;
};

// Every test works on one account id inside its own temporary folder. The keychain is the fake
// above, so what a removal asks of it can be read back from the list.
class Disconnect : public ::testing::Test {
protected:
    // `by` becomes the recorded owner, which lets a test connect the account as somebody other
    // than the one who later disconnects it.
    void connected(std::uint64_t by) {
        support::connect_google_account(data_, local_, origin_, by, "k", std::string{support::sample_token},
                                        support::KeyIn::direct_copy);
        support::write_file(*watch_file(data_, local_), "{}");
    }
    [[nodiscard]] bool left(const fs::path& path) const { return fs::exists(path); }

    // data_ is built from home_, so home_ has to stay declared before it.
    support::TempDir home_{"corvane-disconnect"};
    fs::path data_ = home_ / "data";
    // An id must be 32 lower-case hex digits. The path helpers return an empty optional for
    // anything else, and the tests dereference their results unchecked.
    std::string local_ = "0123456789abcdef0123456789abcdef";
    std::string origin_ = "https://api.example.com";
    Items items_;
};

// Removing an account that was never connected succeeds, and the keychain is still asked once, so
// an item left there without files would go too. A malformed id is turned down with "bad_args".
TEST_F(Disconnect, NothingHereIsRemovedAtOnce) {
    EXPECT_EQ(disconnect_with(data_, items_, local_, origin_, 42), std::nullopt);
    EXPECT_EQ(items_.removed, std::vector<std::string>{local_});
    EXPECT_EQ(disconnect_with(data_, items_, "0123", origin_, 42), "bad_args");
}

TEST_F(Disconnect, EverythingGoesAndTheEntryLast) {
    connected(42);
    const std::string other = "fedcba9876543210fedcba9876543210";
    // A second account of the same owner and origin shares the states file, which shows at the end
    // that just the one entry was taken out.
    set_state(data_, other, origin_, 42, SignIn::ready);

    // With the keychain refusing, the folders and the watch file are already gone but the entry
    // stays. That entry is what still proves ownership, so the same person can try again and
    // finish the removal.
    items_.refuse = true;
    EXPECT_EQ(disconnect_with(data_, items_, local_, origin_, 42),
              "failed: the account's Keychain item could not be removed");
    EXPECT_FALSE(left(*account_dir(data_, local_)));
    EXPECT_FALSE(left(*direct_dir(data_, local_)));
    EXPECT_FALSE(left(*watch_file(data_, local_)));
    EXPECT_TRUE(owned_here(data_, local_, origin_, 42));

    items_.refuse = false;
    EXPECT_EQ(disconnect_with(data_, items_, local_, origin_, 42), std::nullopt);
    EXPECT_FALSE(owned_here(data_, local_, origin_, 42));
    EXPECT_TRUE(owned_here(data_, other, origin_, 42));
}

TEST_F(Disconnect, AnotherPersonsAccountIsLeftAlone) {
    connected(7);
    // Compared byte for byte later, so even a rewrite that changed the entry's state would be
    // noticed.
    const auto before = support::read_file(states_file(data_));
    // Each pair differs from the recorded one in a single part: first the owner (42 against 7),
    // then the origin. Both must match for a removal to go ahead.
    for (const auto& [origin, owner] : {std::pair{origin_, std::uint64_t{42}}, {"https://other.example.com", 7}}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(disconnect_with(data_, items_, local_, origin, owner), "not_owner");
        EXPECT_TRUE(held_elsewhere(data_, local_, origin, owner));
    }
    // The true owner at the right origin is the counterexample: the entry exists, but it isn't
    // held elsewhere.
    EXPECT_FALSE(held_elsewhere(data_, local_, origin_, 7));
    EXPECT_EQ(support::read_file(states_file(data_)), before);
    EXPECT_TRUE(left(*direct_dir(data_, local_) / key_file_name));
    EXPECT_TRUE(left(*watch_file(data_, local_)));
    // An empty list means ownership is settled before the keychain is asked for anything.
    EXPECT_TRUE(items_.removed.empty());
}

}  // namespace
}  // namespace corvane::agents::google
