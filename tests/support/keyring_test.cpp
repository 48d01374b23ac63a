/*
 * Checks that libsecret, used as a program would use it, reaches the private keyring: one item is
 * stored, found, cleared and then missed. The two environments registered at load time bring up
 * the bus and the daemon before the test runs.
 */
#include "support/keyring.h"

#include <libsecret/secret.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
// Must stay below the bus: GoogleTest sets environments up in order of registration and tears them
// down in reverse.
support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

SecretSchema test_schema() {
    SecretSchema schema{};
    schema.name = "org.corvane.SupportTest";
    schema.flags = SECRET_SCHEMA_NONE;
    // The zeroed entries after this one end the attribute list.
    schema.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

// The stored password, nothing when there is none; an error fails the test.
std::optional<std::string> lookup(const SecretSchema& schema, const char* account) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&schema, nullptr, &error, "account", account, nullptr);
    // A null result means either no match or a failure; only `error` tells them apart.
    if (error != nullptr) ADD_FAILURE() << "lookup: " << error->message;
    g_clear_error(&error);
    if (found == nullptr) return std::nullopt;
    std::string value{found};
    secret_password_free(found);
    return value;
}

TEST(Keyring, StoresLooksUpAndClearsInTheDefaultCollection) {
    const SecretSchema schema = test_schema();
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Corvane test item", "s3cret", nullptr,
                                           &error, "account", "alice", nullptr))
        << error->message;
    EXPECT_EQ(lookup(schema, "alice"), "s3cret");
    EXPECT_EQ(lookup(schema, "bob"), std::nullopt);

    // Clear returns true only when it removed something, so this also proves the item was there.
    ASSERT_TRUE(secret_password_clear_sync(&schema, nullptr, &error, "account", "alice", nullptr));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(lookup(schema, "alice"), std::nullopt);

    // The keyring is the temporary one, never the machine's.
    EXPECT_TRUE(std::filesystem::exists(keyring_environment.keyring().home() / ".local/share/keyrings/login.keyring"));
}

}  // namespace
}  // namespace corvane
