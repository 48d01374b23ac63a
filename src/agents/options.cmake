# The per-account model-option catalogs and the advertised-options file.
corvane_library(corvane_agents_options
  SOURCES options/catalogs.cpp options/options.cpp
  DEPS corvane_agents_engines corvane_json corvane_durable corvane_log nlohmann_json::nlohmann_json fmt::fmt)
