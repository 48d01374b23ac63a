# Disk clean-up steps: build output, journals, rollouts and runtimes.
corvane_library(corvane_agents_housekeeping_steps SOURCES housekeeping/build_output.cpp housekeeping/journals.cpp
  DEPS corvane_agents_journal corvane_agents_transcript corvane_durable corvane_agents_engines corvane_log fmt::fmt)
# The clean-up pass, with the daily task's and the disk floor's entries.
corvane_library(corvane_agents_housekeeping SOURCES housekeeping.cpp
  DEPS corvane_agents_housekeeping_steps corvane_agents_reclaim_pass corvane_agents_sweep corvane_agents_mod corvane_agents_disk
       corvane_framework corvane_log nlohmann_json::nlohmann_json fmt::fmt)
