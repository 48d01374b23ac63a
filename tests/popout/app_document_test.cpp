/*
 * Checks how a configured setting turns into the document a window loads. A raw C string first
 * becomes an optional, where null, blank or invalid text means no value. That optional then
 * resolves to the embedded page, to an outside address after trimming, or to an error that holds
 * the value and the parser's text. The tests take each step by itself and also read the address
 * that a resolved document gives.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "popout/app_document.h"

namespace corvane::popout {
namespace {

TEST(AppDocument, ResolvesTheSettingOrTheEmbeddedPages) {
    struct Case {
        std::optional<std::string_view> value;
        std::string_view described;  // empty: an error is expected
        std::string_view error;
    };
    // Trimming takes Unicode spaces too: the fourth row loses a no-break space in front and an em
    // space behind. The error quotes the trimmed value, with its quotes and backslashes escaped.
    const Case cases[] = {
        {std::nullopt, "bundled redezidid/index.html", ""},
        {" \thttps://corvane.example/app/index.html#/x \n", "remote https://corvane.example/app/index.html#/x", ""},
        {"custom-scheme:thing", "remote custom-scheme:thing", ""},
        {"\u00a0http://127.0.0.1:8080/\u2003", "remote http://127.0.0.1:8080/", ""},
        {"  corvane.example  ", "",
         R"(MY_CORVANE_URL "corvane.example" is not a valid URL: relative URL without a base)"},
        {"/app/\"x\"\\y", "", R"(MY_CORVANE_URL "/app/\"x\"\\y" is not a valid URL: relative URL without a base)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        auto document = AppDocument::resolve(c.value);
        if (c.described.empty()) {
            ASSERT_FALSE(document);
            EXPECT_EQ(to_message(document.error()), c.error);
            continue;
        }
        ASSERT_TRUE(document) << to_message(document.error());
        EXPECT_EQ(document->describe(), c.described);
        EXPECT_EQ(document->is_embedded(), !c.value.has_value());
    }
    // Control characters are shown escaped.
    auto control = AppDocument::resolve("a\x01z");
    ASSERT_FALSE(control);
    EXPECT_THAT(to_message(control.error()), ::testing::StartsWith(R"(MY_CORVANE_URL "a\u{1}z" is not a valid URL: )"));
    // A broken absolute address reports the parser's own text.
    auto broken = AppDocument::resolve("https://exa mple.com/");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().value, "https://exa mple.com/");
    EXPECT_NE(broken.error().parser_error, "");
}

TEST(AppDocument, MainUrlIsTheEmbeddedPageOrTheOutsideAddress) {
    const auto embedded = AppDocument::resolve(std::nullopt)->main_url();
    EXPECT_TRUE(embedded.is_asset());
    EXPECT_EQ(embedded.text(), "redezidid/index.html");
    // The asset's path follows the host in the full address, while text() gives the path alone.
    EXPECT_EQ(embedded.address(), "corvane-asset://localhost/redezidid/index.html");
    const auto remote = AppDocument::resolve("  https://corvane.example/app/  ")->main_url();
    EXPECT_FALSE(remote.is_asset());
    EXPECT_EQ(remote.text(), "https://corvane.example/app/");
    EXPECT_EQ(AppDocument::resolve(std::nullopt)->remote_url(), nullptr);
}

TEST(AppDocument, SettingWithoutAValueCountsAsUnset) {
    struct Case {
        const char* raw;
        std::optional<std::string_view> value;
    };
    // Blankness only decides whether there is a value. The row with outer spaces keeps them here,
    // as resolve does the trimming; the bytes 0xff 0xfe are not UTF-8 and count as unset.
    const Case cases[] = {
        {nullptr, std::nullopt},     {"", std::nullopt},          {" \t\r\n", std::nullopt},
        {"\u2003", std::nullopt},    {"\xff\xfe", std::nullopt},  {" https://a.example ", " https://a.example "},
        {"x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw == nullptr ? "(unset)" : c.raw);
        EXPECT_EQ(setting_value(c.raw), c.value);
    }
}

}  // namespace
}  // namespace corvane::popout
