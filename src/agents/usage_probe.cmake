# The engines' usage reads: the Claude "/usage" session and the Codex
# app-server exchange.
corvane_library(corvane_agents_usage_probe SOURCES usage_probe.cpp
  DEPS corvane_agents_usage corvane_agents_acp corvane_agents_engines corvane_agents_claude_wrapper
       corvane_agents_engine_step corvane_agents_process corvane_json corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
