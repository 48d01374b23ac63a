# The agent side's background work: the launch catch-up, the usage probe and
# ticks, the start-up pass, the report-and-wake loop with its wake bursts,
# and the daily pass with the auto-archive.
corvane_library(corvane_agents_periodic
  SOURCES mod/periodic.cpp mod/wake.cpp mod/auto_archive.cpp
  DEPS corvane_agents_mod corvane_agents_session_object corvane_agents_engine_rows corvane_agents_report corvane_agents_upgrade
       corvane_agents_context_refresh corvane_agents_journal corvane_agents_housekeeping corvane_clock corvane_machine corvane_framework corvane_rt
       corvane_agents_recovery corvane_log fmt::fmt)
# Start-up spawns these tasks, and they read the state start-up builds: the
# two libraries lean on each other.
target_link_libraries(corvane_agents_mod PUBLIC corvane_agents_periodic)
