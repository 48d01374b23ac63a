# The engine readiness refresh, the rows cache and its publication, and the
# learned options and model catalogs bookkeeping that republishes them.
corvane_library(corvane_agents_engine_rows
  SOURCES mod/engine_rows.cpp mod/refresh.cpp mod/learned_options.cpp login_remote_state.cpp
  DEPS corvane_agents_mod corvane_agents_limits corvane_agents_capacity_checks corvane_agents_engine_tools corvane_agents_engines corvane_agents_gate
       corvane_agents_options corvane_headless_managed corvane_machine corvane_framework corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
