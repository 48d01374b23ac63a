# Engine tool installs and updates, one engine at a time, and the launch
# re-check of interrupted upgrades.
corvane_library(corvane_agents_upgrade SOURCES upgrade.cpp upgrade_cli.cpp upgrade_cask.cpp
  DEPS corvane_agents_engine_rows corvane_agents_mod corvane_agents_engines corvane_agents_quarantine
       corvane_agents_supervisor corvane_agents_usage corvane_agents_redact corvane_agents_session_object
       corvane_agents_session_selections
       corvane_web corvane_framework corvane_log nlohmann_json::nlohmann_json fmt::fmt)
