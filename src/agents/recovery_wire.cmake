# The reconcile exchange of restart recovery.
corvane_library(corvane_agents_recovery_wire SOURCES recovery_wire.cpp
  DEPS corvane_agents_inbox_send corvane_agents_journal corvane_agents_session corvane_auth corvane_machine
       corvane_framework corvane_json corvane_rt nlohmann_json::nlohmann_json)
