# The engine version report against the npm registry.
corvane_library(corvane_agents_versions SOURCES versions.cpp
  DEPS corvane_agents_mod corvane_agents_engines corvane_updater corvane_net corvane_ua corvane_framework
       corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
