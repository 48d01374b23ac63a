# Provider account set-up: a tested API key becomes a Claude Code account.
corvane_library(corvane_agents_provider_setup SOURCES provider_setup.cpp
  DEPS corvane_agents_profiles corvane_agents_mod corvane_agents_engine_rows corvane_agents_gate corvane_agents_engines corvane_net corvane_ua corvane_rt corvane_durable
       corvane_json corvane_framework nlohmann_json::nlohmann_json fmt::fmt)
