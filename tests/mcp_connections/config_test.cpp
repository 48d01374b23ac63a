/*
 * Checks how the Corvane entry gets into the user configuration of Claude Code (JSON) and Codex
 * (TOML): which path is used, how the text is judged, what bytes an insertion gives and what state
 * a row reports. The parsing and insertion tests work on strings alone, while the path and row
 * tests build real folders in a temporary directory. Insertions go through one helper that parses,
 * inserts and then reads the result back, so a successful run there also shows that the new text
 * holds the exact entry. Failures are compared by their full message, because the rows show that
 * text to the person.
 */
#include "mcp_connections/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/core.h"

namespace corvane::mcp_connections {
namespace {

namespace fs = std::filesystem;
using agents::shellenv::ShellEnv;

// Its key and URL are spelled out again in the expected outputs below, so a change here has to be
// made there too.
const ConnectionEntry entry{.api_key = "k-123", .mcp_url = "https://mcp.example/mcp?w=1"};

// Returns the new text, or an empty string after a recorded failure. It uses EXPECT with explicit
// returns because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string inserted(ClientId client, std::optional<std::string_view> current) {
    auto config = Config::parse(client, current);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(config) << config.error();
    if (!config) return {};
    auto bytes = config->insert(entry);
    EXPECT_TRUE(bytes) << bytes.error();
    if (!bytes) return {};
    // Reads the output back with the parser, which catches text that looks right but means
    // something else.
    EXPECT_TRUE(Config::exact_entry(client, *bytes, entry));
    return *bytes;
}

// A folder variable from the login shell replaces the default folder, and a doubtful path is
// refused instead of repaired.
TEST(ConfigPath, FollowsTheLoginShellsFoldersAndRefusesUnsafeOnes) {
    support::TempDir folder{"corvane-mcp-path"};
    fs::create_directories(folder / "real");
    fs::create_symlink(folder / "real", folder / "home");
    // The temporary folder may itself lie behind a link, so the expected paths start from its
    // resolved form.
    const auto real = fs::canonical(folder / "real").string();
    struct Case {
        const char* name;
        ClientId client;
        std::string home;
        std::map<std::string, std::string> accounts;
        // One column for both results, which is enough because a path and a failure message cannot
        // be confused.
        std::string outcome;  // the path, or the failure
    };
    const std::string unsafe{"The configuration destination is unsafe. Use the manual setup instructions."};
    // CODEX_HOME stands for the .codex folder itself, so config.toml follows it directly. Blank
    // counts as not set and falls back to the home folder, while a relative path or one with ".."
    // is refused. The home folder has to exist and is resolved through links, so the "home" link
    // gives a path under "real".
    const Case cases[] = {
        {"home through a link", ClientId::claude_code, (folder / "home").string(), {}, real + "/.claude.json"},
        {"codex default", ClientId::codex, (folder / "home").string(), {}, real + "/.codex/config.toml"},
        {"CODEX_HOME trimmed", ClientId::codex, real, {{"CODEX_HOME", " /opt/codex \t"}}, "/opt/codex/config.toml"},
        {"CLAUDE_CONFIG_DIR", ClientId::claude_code, real, {{"CLAUDE_CONFIG_DIR", "/srv/claude"}}, "/srv/claude/.claude.json"},
        {"CODEX_HOME blank", ClientId::codex, real, {{"CODEX_HOME", "  "}}, real + "/.codex/config.toml"},
        {"CODEX_HOME relative", ClientId::codex, real, {{"CODEX_HOME", "codex"}}, unsafe},
        {"CODEX_HOME climbing", ClientId::codex, real, {{"CODEX_HOME", "/opt/../etc"}}, unsafe},
        {"home relative", ClientId::codex, "home", {}, unsafe},
        {"home missing", ClientId::codex, (folder / "gone").string(), {}, unsafe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment for each case, so a variable set in one cannot reach the next.
        ShellEnv env{};
        env.home = c.home;
        env.accounts = c.accounts;
        const auto path = config_path(env, c.client);
        EXPECT_EQ(path ? path->string() : path.error(), c.outcome);
    }
    // The home folder given here is a good one. The degraded environment alone is the reason for
    // the refusal.
    EXPECT_EQ(config_path(ShellEnv::degraded(real, "ada", "/bin/sh"), ClientId::codex).error(), degraded_message);
}

// Each text ends in one of three ways: the entry is there, it is not, or the file is refused with
// a message that names the reason.
TEST(ConfigParse, JudgesEachFile) {
    struct Case {
        ClientId client;
        std::optional<std::string_view> text;
        std::string outcome;  // "has", "none", or the failure
    };
    const std::string claude_json = "The Claude user configuration is not valid JSON. Use manual setup.";
    const std::string claude_servers = "The Claude mcpServers configuration is incompatible. Use manual setup.";
    const std::string codex_toml = "The Codex user configuration is not valid TOML. Use manual setup.";
    const std::string codex_servers = "The Codex mcp_servers configuration is incompatible. Use manual setup.";
    // 200 nested lists are well-formed JSON, so the "not valid JSON" message for them shows that
    // the depth is limited. Without a limit they would get the message "[]" gets.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // An empty file is an error for JSON but a valid empty document for TOML; a missing file is
    // fine for both. After '''x, five quotes are two of content and three that close, while a
    // sixth is stray text. In a run of seven, three open, one is content and three close. A #
    // inside a string starts no comment, and quotes inside a comment open no string.
    const Case cases[] = {
        {ClientId::claude_code, std::nullopt, "none"},
        {ClientId::claude_code, "", claude_json},
        {ClientId::claude_code, "{} x", claude_json},
        {ClientId::claude_code, "[]", claude_servers},
        {ClientId::claude_code, R"({"mcpServers":null})", claude_servers},
        {ClientId::claude_code, R"({"mcpServers":{"corvane":{}}})", "has"},
        {ClientId::claude_code, R"({"mcpServers":{"Corvane":{}}})", "none"},
        // Repeated keys: the last one counts, as the tool reads it.
        {ClientId::claude_code, R"({"mcpServers":{"corvane":{}},"mcpServers":{}})", "none"},
        {ClientId::claude_code, "{\"a\":\"\xff\"}", "The user configuration is not valid text. Use manual setup."},
        {ClientId::claude_code, deep, claude_json},
        {ClientId::codex, std::nullopt, "none"},
        {ClientId::codex, "", "none"},
        {ClientId::codex, "a = ", codex_toml},
        {ClientId::codex, "mcp_servers = 1\n", codex_servers},
        {ClientId::codex, "[[mcp_servers]]\nx = 1\n", codex_servers},
        {ClientId::codex, "[mcp_servers.corvane]\n", "has"},
        {ClientId::codex, "mcp_servers = { corvane = {} }\n", "has"},
        {ClientId::codex, "# caf\xc3\xa9\n[mcp_servers.other]\nurl = 'x'\n", "none"},
        // A multi-line string closes at three to five quotes; a quote after
        // its end, or after any string's, is text after a value.
        {ClientId::codex, R"(u='''''''''#''''''''''''''")", codex_toml},
        {ClientId::codex, "a = '''x''''''\n", codex_toml},
        {ClientId::codex, "a = \"\"\"x\"\"\"\"\"\"\n", codex_toml},
        {ClientId::codex, "a = '''x'''\"\"\n", codex_toml},
        {ClientId::codex, "a = ''\"x\"\"\"\n", codex_toml},
        {ClientId::codex, "a = \"\"'x'''\n", codex_toml},
        {ClientId::codex, "a = 'x''y'\n", codex_toml},
        {ClientId::codex, "a = 'x' y\n", codex_toml},
        {ClientId::codex, "[t] 'x'\n", codex_toml},
        {ClientId::codex, "a = [ 'x' 'y' ]\n", codex_toml},
        {ClientId::codex, "a = 1 # \x01\n", codex_toml},
        {ClientId::codex, "a = '''x'''''\n", "none"},
        {ClientId::codex, "a = \"\"\"x\"\"\"\"\"\n", "none"},
        {ClientId::codex, "a = '''''''\n", "none"},
        {ClientId::codex, "a = 'x#y' # '''\"\n[t]  # c\n", "none"},
        {ClientId::codex, "a = ['x',\"y\", '''z''']\nb = { c = 'd' }\n", "none"},
    };
    for (const auto& c : cases) {
        // Cut to 60 bytes so that the 400 brackets of the deep case do not flood the output.
        SCOPED_TRACE(c.text ? std::string{*c.text}.substr(0, 60) : "absent");
        const auto config = Config::parse(c.client, c.text);
        EXPECT_EQ(config ? (config->has_corvane() ? "has" : "none") : config.error(), c.outcome);
    }
    // Tools are named exactly.
    EXPECT_EQ(client_named("codex"), ClientId::codex);
    // Neither case nor spaces are forgiven, so a name that is nearly right gives no client.
    EXPECT_EQ(client_named("Claude-Code"), std::nullopt);
    EXPECT_EQ(client_named(" codex"), std::nullopt);
    const auto present = Config::parse(ClientId::codex, "[mcp_servers.corvane]\n");
    // An entry that is already there is never replaced: insert fails and leaves the choice to the
    // person.
    EXPECT_EQ(present->insert(entry).error(), "Corvane already exists.");
}

TEST(ConfigInsert, AddsTheEntryToAFileThatDoesNotExist) {
    // With no file there is no style to follow, so this pins the default one: two spaces of indent
    // and a final newline.
    EXPECT_EQ(inserted(ClientId::claude_code, std::nullopt),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"corvane\": {\n"
              "      \"type\": \"http\",\n"
              "      \"url\": \"https://mcp.example/mcp?w=1\",\n"
              "      \"headers\": {\n"
              "        \"Authorization\": \"Bearer k-123\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}\n");
    // An empty object gives the same bytes as a missing file, so the white space around the {} is
    // not kept here.
    EXPECT_EQ(inserted(ClientId::claude_code, " {}\n"), inserted(ClientId::claude_code, std::nullopt));
    EXPECT_EQ(inserted(ClientId::codex, std::nullopt),
              "[mcp_servers]\n"
              "\n"
              "[mcp_servers.corvane]\n"
              "url = \"https://mcp.example/mcp?w=1\"\n"
              "\n"
              "[mcp_servers.corvane.http_headers]\n"
              "Authorization = \"Bearer k-123\"\n");
}

// Only the new entry may differ: comments, spacing, line ends and number spelling around it have
// to come through byte for byte.
TEST(ConfigInsert, SplicesIntoThePersonsBytes) {
    struct Case {
        const char* name;
        ClientId client;
        std::string before;
        std::string after;
    };
    // Used when mcp_servers is an ordinary table or missing. The tables can go at the end of the
    // file, whatever table stands last.
    const std::string codex_tables = "[mcp_servers.corvane]\nurl = \"https://mcp.example/mcp?w=1\"\n\n"
                                     "[mcp_servers.corvane.http_headers]\nAuthorization = \"Bearer k-123\"\n";
    // TOML does not let a later [mcp_servers.corvane] header extend an inline table, so there the
    // entry has to be written inside the braces.
    const std::string codex_inline =
        R"(corvane = { url = "https://mcp.example/mcp?w=1", http_headers = { Authorization = "Bearer k-123" } })";
    // The first line has no indent because the text before it supplies it. The others are set for
    // an entry four spaces deep.
    const std::string claude_entry_at4 = "\"corvane\": {\n      \"type\": \"http\",\n"
                                         "      \"url\": \"https://mcp.example/mcp?w=1\",\n"
                                         "      \"headers\": {\n        \"Authorization\": \"Bearer k-123\"\n      }\n    }";
    // "# the end" has no newline, so one is added to finish that line and another for the blank
    // line; otherwise the header would land in the comment. A [mcp_servers] header already there
    // is not repeated, and CRLF files get CRLF in the new lines. Reading and rewriting the JSON
    // would turn 1.50 into 1.5 and drop one of the repeated keys. Compact JSON gets a compact
    // entry, and a missing final newline stays missing.
    const Case cases[] = {
        {"commented toml", ClientId::codex,
         "# my settings\nmodel = 'o3'   # keep\n\n[mcp_servers.docs]\ncommand = \"docs\"\n# the end",
         "# my settings\nmodel = 'o3'   # keep\n\n[mcp_servers.docs]\ncommand = \"docs\"\n# the end\n\n" + codex_tables},
        {"arrays of tables", ClientId::codex, "[[profiles]]\nname = \"a\"\n[mcp_servers]\n",
         "[[profiles]]\nname = \"a\"\n[mcp_servers]\n\n" + codex_tables},
        {"inline table", ClientId::codex, "mcp_servers = { docs = { command = \"d\" } } # mine\n[x]\n",
         "mcp_servers = { docs = { command = \"d\" }, " + codex_inline + " } # mine\n[x]\n"},
        {"empty inline table", ClientId::codex, "mcp_servers = {}\n", "mcp_servers = { " + codex_inline + " }\n"},
        {"crlf toml", ClientId::codex, "a = 1\r\n",
         "a = 1\r\n\r\n[mcp_servers]\r\n\r\n[mcp_servers.corvane]\r\nurl = \"https://mcp.example/mcp?w=1\"\r\n\r\n"
         "[mcp_servers.corvane.http_headers]\r\nAuthorization = \"Bearer k-123\"\r\n"},
        // Numbers past 64 bits and repeated keys stay as written.
        {"claude without servers", ClientId::claude_code,
         "{\n  \"n\": 123456789012345678901234567890,\n  \"n\": 1.50,\n  \"projects\": {}\n}\n",
         "{\n  \"n\": 123456789012345678901234567890,\n  \"n\": 1.50,\n  \"projects\": {},\n  \"mcpServers\": {\n    " +
             claude_entry_at4 + "\n  }\n}\n"},
        {"claude servers", ClientId::claude_code, "{\n  \"mcpServers\": {\n    \"docs\": {}\n  },\n  \"z\": 1\n}",
         "{\n  \"mcpServers\": {\n    \"docs\": {},\n    " + claude_entry_at4 + "\n  },\n  \"z\": 1\n}"},
        {"claude empty servers", ClientId::claude_code, "{\n  \"mcpServers\": {},\n  \"z\": 1\n}",
         "{\n  \"mcpServers\": {\n    " + claude_entry_at4 + "\n  },\n  \"z\": 1\n}"},
        {"claude compact", ClientId::claude_code, R"({"a":1,"mcpServers":{"d":{}}})",
         R"({"a":1,"mcpServers":{"d":{},"corvane":{"type":"http","url":"https://mcp.example/mcp?w=1","headers":{"Authorization":"Bearer k-123"}}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inserted(c.client, c.before), c.after);
    }
}

// A match needs the same keys and the same values with nothing added, so an entry the person has
// since edited no longer counts as the one written.
TEST(ConfigExactEntry, HoldsOnlyForTheEntryAsWritten) {
    const auto codex = inserted(ClientId::codex, std::nullopt);
    // A further table under corvane is an extra key, even though it is empty and stands apart from
    // the others.
    EXPECT_FALSE(Config::exact_entry(ClientId::codex, codex + "\n[mcp_servers.corvane.env]\n", entry));
    // Here only the URL differs, and in the next line only the last character of the key, so each
    // is shown to matter by itself.
    EXPECT_FALSE(Config::exact_entry(ClientId::codex, codex, {.api_key = "k-123", .mcp_url = "https://other/"}));
    EXPECT_FALSE(Config::exact_entry(ClientId::codex, codex, {.api_key = "k-124", .mcp_url = entry.mcp_url}));
    // Key order inside the entry does not matter; an extra key does.
    const std::string reordered =
        R"({"mcpServers":{"corvane":{"headers":{"Authorization":"Bearer k-123"},"url":"https://mcp.example/mcp?w=1","type":"http"}}})";
    EXPECT_TRUE(Config::exact_entry(ClientId::claude_code, reordered, entry));
    const std::string extra =
        R"({"mcpServers":{"corvane":{"type":"http","url":"https://mcp.example/mcp?w=1","headers":{"Authorization":"Bearer k-123"},"x":1}}})";
    EXPECT_FALSE(Config::exact_entry(ClientId::claude_code, extra, entry));
    // Bytes that are not valid text give false like any other mismatch, not a separate error.
    EXPECT_FALSE(Config::exact_entry(ClientId::claude_code, "\xff", entry));
}

// The steps share one home folder and build on each other, so their order matters.
TEST(ConnectionRows, TellEachToolsState) {
    support::TempDir home{"corvane-mcp-rows"};
    ::chmod(home.path().c_str(), 0700);
    fs::create_directories(home / "bin");
    // The row reports the resolved path, so the expected one has to be resolved as well.
    const auto real = fs::canonical(home.path()).string();
    ShellEnv env{};
    env.home = home.path().string();
    // The search path holds only this folder, so tools installed on the machine running the tests
    // are not found.
    env.path = {home / "bin"};

    const auto claude = row(env, ClientId::claude_code);
    EXPECT_EQ(claude.state, RowState::unavailable);
    // The path is reported even though the tool is missing, since manual setup still needs it.
    EXPECT_EQ(claude.config_path, real + "/.claude.json");
    EXPECT_EQ(claude.detail, "The tool was not found on the login-shell PATH. Use the manual setup instructions.");

    // Codex now exists as a program and has no configuration yet, which is all that "ready" asks
    // for.
    support::write_script(home / "bin" / "codex", "exit 0\n");
    EXPECT_EQ(row(env, ClientId::codex).state, RowState::ready);
    // Asking for a row only looks: it must not create the configuration folder.
    EXPECT_FALSE(fs::exists(home / ".codex"));

    // The entry counts by its key alone, so the value 1 is enough. Two projects name it too, but
    // the detail mentions a saved project configuration just once.
    support::write_file(home / ".claude.json",
                        R"({"mcpServers":{"corvane":1},"projects":{"/a":{"mcpServers":{"corvane":{}}},"/b":{"mcpServers":{"corvane":{}}}}})");
    const auto both = row(env, ClientId::claude_code);
    // The claude program is still not on the path, so an entry already in the file outranks the
    // missing tool.
    EXPECT_EQ(both.state, RowState::configured);
    EXPECT_EQ(both.detail, "The user configuration contains Corvane. This does not confirm a live connection. A saved "
                           "Claude project configuration also contains Corvane and may override this user "
                           "configuration.");

    fs::create_directories(home / ".codex");
    // A list where a table belongs. The parser's message becomes the detail of the row unchanged.
    support::write_file(home / ".codex" / "config.toml", "mcp_servers = [1]\n");
    const auto broken = row(env, ClientId::codex);
    EXPECT_EQ(broken.state, RowState::blocked);
    EXPECT_EQ(broken.detail, "The Codex mcp_servers configuration is incompatible. Use manual setup.");

    const auto degraded = row(ShellEnv::degraded(real, "ada", "/bin/sh"), ClientId::claude_code);
    EXPECT_EQ(degraded.state, RowState::blocked);
    // No path is given, because the environment it would be worked out from is not the person's
    // real one.
    EXPECT_EQ(degraded.config_path, std::nullopt);
    EXPECT_EQ(degraded.detail, degraded_message);
}

}  // namespace
}  // namespace corvane::mcp_connections
