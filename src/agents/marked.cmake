# Marked work: the work tags, live works, the process table from /proc, the
# stops of ended works and the launch catch-up.
corvane_library(corvane_agents_marked
  SOURCES marked.cpp marked_proc.cpp marked_stop.cpp marked_catch_up.cpp
  DEPS corvane_agents_journal corvane_agents_refresh_store corvane_agents_outbox corvane_agents_repos
       corvane_agents_process corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_marked PRIVATE PkgConfig::GLIB)
