// The private lanes' records: their JSON forms, the receipts file reader
// and the content checks.

#include "agents/personal_jobs/records/records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/session/records/session.h"

namespace corvane::agents::personal_jobs {
namespace {

constexpr std::string_view job_a = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view attempt_a = "11111111-1111-4111-8111-111111111111";

template <typename T>
std::expected<T, json::Error> from_text(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    return json::read<T>(*value);
}

TEST(LaneRecords, WriteEveryKeyInFieldOrder) {
    // Lanes read in platform order come back in byte order, a missing
    // effort as null.
    auto config = from_text<Config>(R"({"lanes":{"quick":{"enabled":true,"engine":"codex","profile":"default","model":"m"},
        "intelligent":{"enabled":false,"engine":"","profile":"","model":"","effort":null},
        "deep":{"enabled":false,"engine":"","profile":"","model":"","effort":"high"}},
        "allow_paid_usage":false,"policy":"ask","revision":3})");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(to_json(*config).dump(),
              R"({"revision":3,"policy":"ask","allow_paid_usage":false,"lanes":{)"
              R"("deep":{"enabled":false,"engine":"","profile":"","model":"","effort":"high"},)"
              R"("intelligent":{"enabled":false,"engine":"","profile":"","model":"","effort":null},)"
              R"("quick":{"enabled":true,"engine":"codex","profile":"default","model":"m","effort":null}}})");

    const Scope scope{.origin = "https://api.example.com", .owner = 42, .machine_uid = "m-1"};
    EXPECT_EQ(to_json(scope).dump(), R"({"origin":"https://api.example.com","owner":42,"machine_uid":"m-1"})");
    EXPECT_EQ(scope.digest(), "c29f0ca58f7a15f36ac1321b9156fd32c7ec526ad5cb28d9ae632bbf25cf7832");
    EXPECT_NE((Scope{.origin = scope.origin, .owner = 43, .machine_uid = "m-1"}.digest()), scope.digest());

    const Receipt receipt{.binding = {std::string{job_a}, 2, std::string{attempt_a}, 7, "quick", 4, "s-1"},
                          .policy = "auto",
                          .prompt = "p\"\n\u00e9",
                          .acknowledged = true,
                          .dispatch_intent = false,
                          .final_result = std::nullopt,
                          .delivery_refused = false};
    EXPECT_EQ(to_json(receipt).dump(),
              fmt::format(R"({{"binding":{{"job":"{}","revision":2,"attempt":"{}","host_epoch":7,"lane":"quick",)"
                          R"("config_revision":4,"sid":"s-1"}},"policy":"auto","prompt":"p\"\n)"
                          "\u00e9"
                          R"(","acknowledged":true,"dispatch_intent":false,"final_result":null,"delivery_refused":false}})",
                          job_a, attempt_a));
    const auto back = json::read<Receipt>(to_json(receipt));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, receipt);
}

TEST(LaneRecords, ReadersRefuseWhatTheRecordDoesNotHold) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> error;  // none: it reads
    };
    const std::string_view lane = R"({"enabled":false,"engine":"","profile":"","model":""})";
    const Case configs[] = {
        {R"({"revision":1,"policy":"ask","allow_paid_usage":false,"lanes":{},"name":"x"})",
         "unknown field `name`, expected one of `revision`, `policy`, `allow_paid_usage`, `lanes`"},
        {R"({"revision":1,"policy":"ask","lanes":{}})", std::nullopt},
        {R"({"revision":1,"policy":"ask","allow_paid_usage":null,"lanes":{}})",
         "invalid type: null, expected a boolean"},
        {R"({"revision":-1,"policy":"ask","allow_paid_usage":false,"lanes":{}})", "invalid value: integer `-1`, expected u64"},
        {R"([3,"ask",false,{}])", std::nullopt},
        {R"([3,"ask",false])", "invalid length 3, expected struct Config with 4 elements"},
        {R"([3,"ask",false,{},1])", "invalid length 5, expected fewer elements in array"},
        {R"("ask")", R"(invalid type: string "ask", expected struct Config)"},
        {R"({"revision":1,"policy":"ask","allow_paid_usage":false,"lanes":{"quick":{"enabled":true,"engine":"",
            "profile":"","model":"","effort":5}}})", "invalid type: integer `5`, expected a string"},
        {R"({"revision":1,"policy":"ask","allow_paid_usage":false,"lanes":{"quick":[false,"","",""]}})",
         "invalid length 4, expected struct LaneConfig with 5 elements"},
    };
    for (const auto& c : configs) {
        SCOPED_TRACE(c.text);
        const auto read = from_text<Config>(c.text);
        if (!c.error) {
            EXPECT_TRUE(read) << read.error().message;
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, *c.error);
        }
    }
    for (const std::string_view owner : {"-1", "1.5", "\"42\""}) {
        SCOPED_TRACE(owner);
        EXPECT_FALSE(from_text<Scope>(fmt::format(R"({{"origin":"https://a.example","owner":{},"machine_uid":"m"}})", owner)));
    }
    EXPECT_FALSE(from_text<LaneProof>(
        R"({"scope":{"origin":"o","owner":1,"machine_uid":"m","x":1},"host_epoch":1,"lane":"quick","config_revision":1,"policy":"ask"})"));
    EXPECT_FALSE(from_text<Binding>(fmt::format(R"({{"job":"{}","revision":1.0,"attempt":"{}","host_epoch":1,"lane":"quick",
        "config_revision":1,"sid":"s"}})", job_a, attempt_a)));
    EXPECT_FALSE(from_text<Final>(R"({"state":"failed","text":"t"})"));
    EXPECT_TRUE(from_text<Final>(R"({"state":"failed","text":"t","usage":null})"));
    // A result word of a newer build is kept byte for byte, and refused as a result.
    const std::string_view later = R"({"state":"handed_back","text":"t","usage":{"b":1,"a":[2]}})";
    const auto kept = from_text<Final>(later);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(to_json(*kept).dump(), later);
    EXPECT_EQ(kept->validate().error(), result_invalid);
    EXPECT_TRUE(from_text<LaneConfig>(lane));

    // A receipt's flags default when left out; its dispatch intent does not.
    const auto binding = fmt::format(R"({{"job":"{}","revision":1,"attempt":"{}","host_epoch":1,"lane":"quick",
        "config_revision":1,"sid":"s"}})", job_a, attempt_a);
    auto minimal = from_text<Receipt>(fmt::format(R"({{"binding":{},"policy":"ask","prompt":"","dispatch_intent":false}})", binding));
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_FALSE(minimal->acknowledged || minimal->delivery_refused || minimal->final_result);
    EXPECT_EQ(from_text<Receipt>(fmt::format(R"({{"binding":{},"policy":"ask","prompt":""}})", binding)).error().message,
              "missing field `dispatch_intent`");
    EXPECT_TRUE(from_text<Receipt>(fmt::format(R"([{},"ask","",true,true,null])", binding)));
    EXPECT_FALSE(from_text<Receipt>(fmt::format(R"([{},"ask","",true,true])", binding)));
}

TEST(LaneRecords, TheFileKeepsTheLaterOfARepeatedJobOrLane) {
    const std::string scope = R"({"origin":"https://api.example.com","owner":42,"machine_uid":"m-1"})";
    const auto lane = [](std::string_view model) {
        return fmt::format(R"({{"enabled":false,"engine":"","profile":"","model":"{}"}})", model);
    };
    const auto receipt = [](std::string_view prompt) {
        return fmt::format(R"({{"binding":{{"job":"{}","revision":1,"attempt":"{}","host_epoch":1,"lane":"quick",)"
                           R"("config_revision":1,"sid":"s"}},"policy":"ask","prompt":"{}","dispatch_intent":false}})",
                           job_a, attempt_a, prompt);
    };
    const auto file = fmt::format(
        R"({{"version":1,"scope":{},"config":{{"revision":0,"policy":"ask","allow_paid_usage":false,)"
        R"("lanes":{{"quick":{},"deep":{},"quick":{}}}}},"receipts":{{"{}":{},"{}":{}}}}} )"
        "\r\n\t",
        scope, lane("first"), lane(""), lane("second"), job_a, receipt("one"), job_a, receipt("two"));
    auto data = read_data(file);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(data->config.lanes.at("quick").model, "second");
    EXPECT_EQ(data->receipts.at(std::string{job_a}).prompt, "two");

    EXPECT_FALSE(read_data(file + "x"));
    EXPECT_FALSE(read_data(fmt::format(R"({{"version":1,"version":1,"scope":{},"config":{{}},"receipts":{{}}}})", scope)));

    // The outermost object is the first of at most 127 levels.
    const auto nested = [&](std::size_t levels) {
        // file, receipts, receipt, final_result: four levels before usage.
        const std::string usage = std::string(levels - 4, '[') + std::string(levels - 4, ']');
        return fmt::format(R"({{"version":1,"scope":{},"config":{{"revision":0,"policy":"ask","allow_paid_usage":false,)"
                           R"("lanes":{{}}}},"receipts":{{"{}":{{"binding":{{"job":"{}","revision":1,"attempt":"{}",)"
                           R"("host_epoch":1,"lane":"quick","config_revision":1,"sid":"s"}},"policy":"ask","prompt":"",)"
                           R"("dispatch_intent":false,"final_result":{{"state":"failed","text":"t","usage":{}}}}}}}}})",
                           scope, job_a, job_a, attempt_a, usage);
    };
    EXPECT_TRUE(read_data(nested(127)));
    EXPECT_FALSE(read_data(nested(128)));
}

TEST(LaneRecords, ConfigChecksEnabledLanesOnly) {
    struct Case {
        std::string_view name;
        void (*change)(Config&);
        std::optional<std::string_view> refusal;
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, std::nullopt},
        {"policy in other case", [](Config& c) { c.policy = "Ask"; }, lanes_unchosen},
        {"no deep lane", [](Config& c) { c.lanes.erase("deep"); }, lanes_unchosen},
        {"a fourth lane", [](Config& c) { c.lanes["slow"] = {}; }, lanes_unchosen},
        {"a lane renamed", [](Config& c) { c.lanes.erase("deep"); c.lanes["Deep"] = {}; }, lanes_unchosen},
        {"enabled grok", [](Config& c) { c.lanes["quick"] = {true, "grok", "default", "m", std::nullopt}; }, std::nullopt},
        {"engine in other case", [](Config& c) { c.lanes["quick"] = {true, "Codex", "default", "m", std::nullopt}; }, lane_unsupported},
        {"profile of 100 bytes", [](Config& c) { c.lanes["quick"] = {true, "codex", std::string(100, 'a'), "m", ""}; }, std::nullopt},
        {"profile of 101 bytes", [](Config& c) { c.lanes["quick"] = {true, "codex", std::string(101, 'a'), "m", {}}; }, lane_unsupported},
        {"profile with a dot", [](Config& c) { c.lanes["quick"] = {true, "codex", "a.b", "m", {}}; }, lane_unsupported},
        {"model of 200 bytes", [](Config& c) { c.lanes["quick"] = {true, "gemini", "p", std::string(200, 'm'), {}}; }, std::nullopt},
        {"model of 201 bytes", [](Config& c) { c.lanes["quick"] = {true, "gemini", "p", std::string(201, 'm'), {}}; }, lane_unsupported},
        {"model with a tab", [](Config& c) { c.lanes["quick"] = {true, "gemini", "p", "a\tb", {}}; }, lane_unsupported},
        {"model with a C1 control", [](Config& c) { c.lanes["quick"] = {true, "gemini", "p", "a\u0085", {}}; }, lane_unsupported},
        {"model beyond ASCII", [](Config& c) { c.lanes["quick"] = {true, "gemini", "p", "mod\u00e8le", {}}; }, std::nullopt},
        {"empty model", [](Config& c) { c.lanes["quick"] = {true, "claude-agent", "p", "", {}}; }, lane_unsupported},
        {"effort of 101 bytes", [](Config& c) { c.lanes["quick"] = {true, "codex", "p", "m", std::string(101, 'e')}; }, lane_unsupported},
        {"disabled lane holding anything", [](Config& c) { c.lanes["quick"] = {false, "x y", "a.b", "\n", "\t"}; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = Config::defaults();
        c.change(config);
        const auto valid = config.validate();
        if (c.refusal) {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error(), *c.refusal);
        } else {
            EXPECT_TRUE(valid) << valid.error();
        }
    }
}

TEST(LaneRecords, ScopeBindingAndResultChecks) {
    struct ScopeCase {
        std::string_view origin;
        std::uint64_t owner;
        std::string_view uid;
        std::optional<std::string_view> refusal;
    };
    const ScopeCase scopes[] = {
        {"https://api.example.com", 42, "m-1", std::nullopt},
        {"http://127.0.0.1:8080", 1, "M_1", std::nullopt},
        {"not a url", 42, "m-1", no_server},
        {"https://api.example.com/", 42, "m-1", identity_incomplete},
        {"https://api.example.com:443", 42, "m-1", identity_incomplete},
        {"HTTPS://api.example.com", 42, "m-1", identity_incomplete},
        {"ftp://api.example.com", 42, "m-1", identity_incomplete},
        {"https://api.example.com", 0, "m-1", identity_incomplete},
        {"https://api.example.com", 42, "m.1", identity_incomplete},
        {"https://api.example.com", 42, "", identity_incomplete},
    };
    for (const auto& c : scopes) {
        SCOPED_TRACE(c.origin);
        const auto valid = Scope{std::string{c.origin}, c.owner, std::string{c.uid}}.validate();
        EXPECT_EQ(valid ? std::nullopt : std::optional<std::string>{valid.error()},
                  c.refusal ? std::optional<std::string>{*c.refusal} : std::nullopt);
    }

    for (const std::string_view id : {"0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef",
                                      "{01234567-89ab-cdef-0123-456789abcdef}",
                                      "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"})
        EXPECT_TRUE(is_uuid(id)) << id;
    for (const std::string_view id : {"", "0123456789abcdef0123456789abcdeg", "01234567-89ab-cdef-0123456789abcdef0",
                                      "{01234567-89ab-cdef-0123-456789abcdef"})
        EXPECT_FALSE(is_uuid(id)) << id;

    const Binding good{std::string{job_a}, 1, std::string{attempt_a}, 1, "deep", 1, std::string(64, 's')};
    EXPECT_TRUE(good.validate());
    const std::function<void(Binding&)> bad_bindings[] = {
        [](Binding& b) { b.revision = 0; },
        [](Binding& b) { b.sid = std::string(65, 's'); },
        [](Binding& b) { b.sid = "a b"; },
        [](Binding& b) { b.lane = "Deep"; },
        [](Binding& b) { b.attempt = "x"; },
    };
    for (const auto& change : bad_bindings) {
        Binding bad = good;
        change(bad);
        EXPECT_EQ(bad.validate().error(), binding_incomplete) << to_json(bad).dump();
    }

    // {"k":"…"} of 2,048 bytes.
    const Final result{.state = FinalState::completed, .text = std::string(max_text_bytes, 't'),
                       .usage = Json{{"k", std::string(max_usage_bytes - 8, 'u')}}};
    EXPECT_TRUE(result.validate());
    const std::function<void(Final&)> bad_results[] = {
        [](Final& f) { f.text.push_back('t'); },
        [](Final& f) { f.text.clear(); },
        [](Final& f) { f.state = text::OpenWord<FinalState>::of("done", final_state_words); },
        [](Final& f) { f.usage["k"] = std::string(max_usage_bytes - 7, 'u'); },
    };
    for (const auto& change : bad_results) {
        Final bad = result;
        change(bad);
        EXPECT_EQ(bad.validate().error(), result_invalid) << bad.state.word(final_state_words) << " " << bad.text.size();
    }

    EXPECT_TRUE(same_json(Json::parse(R"({"a":1,"b":[2,{"c":null}]})"), Json::parse(R"({"b":[2,{"c":null}],"a":1})")));
    EXPECT_FALSE(same_json(Json::parse("1"), Json::parse("1.0")));
    EXPECT_FALSE(same_json(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
}

TEST(LaneRecords, ProofNeedsTheOwnersPrivateAgent) {
    const LaneProof proof{.scope = {"https://api.example.com", 42, "m-1"}, .host_epoch = 7, .lane = "deep",
                          .config_revision = 4, .policy = "full"};
    const session::SessionAnchor mine{.kind = session::SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};
    const session::AgentProvenance own{.ownership_epoch = 0, .origin = "https://api.example.com", .owner = 42};
    EXPECT_TRUE(proof.validate(mine, own));
    EXPECT_EQ(proof.directory("/base").value(), std::filesystem::path{"/base/lanes/7/deep"});

    struct Case {
        std::string_view name;
        LaneProof proof;
        session::SessionAnchor anchor;
        std::optional<session::AgentProvenance> provenance;
    };
    auto other = [&](auto change) {
        LaneProof changed = proof;
        change(changed);
        return changed;
    };
    const Case refused[] = {
        {"no provenance", proof, mine, std::nullopt},
        {"ownership epoch 1", proof, mine, session::AgentProvenance{1, own.origin, 42}},
        {"another owner", proof, mine, session::AgentProvenance{0, own.origin, 43}},
        {"another origin", proof, mine, session::AgentProvenance{0, "https://b.example", 42}},
        {"a platform agent", proof, session::SessionAnchor{.kind = session::SessionAnchor::Agent{.group = 1, .agent = 9}}, own},
        {"host epoch 0", other([](LaneProof& p) { p.host_epoch = 0; }), mine, own},
        {"revision 0", other([](LaneProof& p) { p.config_revision = 0; }), mine, own},
        {"policy word", other([](LaneProof& p) { p.policy = "Full"; }), mine, own},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.proof.validate(c.anchor, c.provenance).error(), no_launch_proof);
    }
    EXPECT_EQ(other([](LaneProof& p) { p.scope.owner = 0; }).validate(mine, own).error(), identity_incomplete);
    EXPECT_EQ(other([](LaneProof& p) { p.host_epoch = 0; }).directory("/base").error(), directory_proof_invalid);
    EXPECT_EQ(other([](LaneProof& p) { p.lane = "slow"; }).directory("/base").error(), directory_proof_invalid);
}

}  // namespace
}  // namespace corvane::agents::personal_jobs
