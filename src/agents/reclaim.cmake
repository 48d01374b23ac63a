# Worktrees of the folders agents use: facts, verdicts, plan and removal.
corvane_library(corvane_agents_reclaim SOURCES reclaim.cpp reclaim_plan.cpp
  DEPS corvane_agents_sweep corvane_agents_housekeeping_steps corvane_agents_journal corvane_agents_engines fmt::fmt)
# The finished-task question to the platform and the daily reclaim pass.
corvane_library(corvane_agents_reclaim_pass SOURCES reclaim_pass.cpp
  DEPS corvane_agents_reclaim corvane_auth corvane_machine_state corvane_net corvane_json corvane_framework corvane_rt
       corvane_log nlohmann_json::nlohmann_json fmt::fmt)
