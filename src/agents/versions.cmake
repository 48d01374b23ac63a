# The engine version report against the npm registry; its reading and
# comparing apart, for the fuzz harness.
corvane_library(corvane_agents_versions_read SOURCES versions_read.cpp
  DEPS corvane_agents_descriptors corvane_updater nlohmann_json::nlohmann_json fmt::fmt)
corvane_library(corvane_agents_versions SOURCES versions.cpp
  DEPS corvane_agents_versions_read corvane_agents_mod corvane_agents_engines corvane_net corvane_ua corvane_framework
       corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
