# The platform's energy checks: their ledger, claim, shared read and answer.
corvane_library(corvane_agents_energy SOURCES energy.cpp energy_answer.cpp energy_run.cpp
  DEPS corvane_agents_capacity_checks corvane_agents_inbox_send corvane_agents_start_checks corvane_agents_mod corvane_agents_session_selections
       corvane_agents_profiles corvane_agents_engines corvane_agents_usage corvane_agents_gate corvane_auth
       corvane_machine corvane_machine_state corvane_net corvane_framework corvane_rt corvane_json corvane_log
       PkgConfig::UUID nlohmann_json::nlohmann_json fmt::fmt)
