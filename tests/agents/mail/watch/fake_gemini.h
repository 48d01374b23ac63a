#pragma once

// A Gemini tool in the program's engine rows that answers every one-shot
// job with one canned response and keeps beside itself what the last job
// gave it: its input line (`<tool>.input`) and its schema file
// (`<tool>.schema`).

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "framework/app.h"
#include "support/core.h"

namespace corvane::agents::watch::fixture {

// The tool's path.
inline std::filesystem::path install_gemini(framework::App& app, const std::filesystem::path& folder,
                                            const nlohmann::ordered_json& response) {
    const auto script = folder / "gemini";
    const nlohmann::ordered_json line{{"event", "result"},
                                      {"result", {{"status", "SUCCESS"}, {"response", response.dump()}}}};
    std::string quoted;
    for (const char c : line.dump()) quoted += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    support::write_file(script, "#!/bin/sh\nread -r line\nprintf '%s\\n' \"$line\" > \"$0.input\"\n"
                                "while [ $# -gt 0 ]; do [ \"$1\" = --json-schema ] && cp \"$2\" \"$0.schema\"; shift; done\n"
                                "printf '%s\\n' '" + quoted + "'\n");
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    app.state<engines::EnginesState>().engines.with([&script](std::vector<engines::EngineReadiness>& rows) {
        auto row = std::ranges::find_if(rows, [](const auto& r) { return r.id == engines::EngineId::gemini; });
        if (row == rows.end()) {
            rows.emplace_back();
            row = std::prev(rows.end());
            row->id = engines::EngineId::gemini;
        }
        row->cli = engines::CliInfo{script, "1.0"};
        row->signed_in.state = engines::SignedIn::State::yes;
    });
    return script;
}

}  // namespace corvane::agents::watch::fixture
