# The desktop-API calls of steering and the private-lane cancel, and the
# inbox calls after them (stand-ins until the server inbox lands).
corvane_library(corvane_agents_desktop_api SOURCES desktop_api.cpp
  DEPS corvane_agents_mod corvane_auth corvane_net corvane_json corvane_framework corvane_rt
       nlohmann_json::nlohmann_json fmt::fmt)
