# One request to the platform with machine presence's shared client and the
# note of its status, for every exchange of the agent side; kept apart so
# that the exchanges below the agents state can send without linking it.
corvane_library(corvane_agents_inbox_send SOURCES inbox/send.cpp DEPS corvane_machine_state corvane_net corvane_rt)
# The desktop-API call helpers (wire, one call, the reply's reading, the
# refresh rule, the once-only failure log), and the calls of steering and
# the private-lane cancel on top of them.
corvane_library(corvane_agents_desktop_api SOURCES desktop_api.cpp inbox/call.cpp
  DEPS corvane_agents_inbox_send corvane_agents_mod corvane_agents_outbox corvane_auth corvane_machine_state corvane_net
       corvane_json corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
