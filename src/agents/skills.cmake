# Skills packs: fetched from the platform and written into recorded
# repositories; the reading of replies and SKILL.md files apart, for the
# fuzz harness.
corvane_library(corvane_agents_skills_read SOURCES skills_read.cpp DEPS corvane_json nlohmann_json::nlohmann_json)
corvane_library(corvane_agents_skills SOURCES skills.cpp
  DEPS corvane_agents_skills_read corvane_agents_inbox_send corvane_agents_mod corvane_agents_commands_accounts corvane_agents_start_checks
       corvane_agents_engines corvane_auth corvane_machine_state corvane_net corvane_json corvane_web corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_skills PRIVATE PkgConfig::GLIB)
