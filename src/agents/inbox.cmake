# The posts of everything owed to the platform through the reply outbox,
# the failure notices, the outbox flush, and the inbox poll with its gate,
# delivery and interrupts.
corvane_library(corvane_agents_inbox SOURCES inbox/posts.cpp inbox/flush.cpp inbox/poll.cpp inbox/turn.cpp
  DEPS corvane_agents_desktop_api corvane_agents_mod corvane_agents_outbox corvane_agents_session_object
       corvane_agents_transcript corvane_agents_local_secrets corvane_agents_report corvane_agents_refresh_store
       corvane_agents_usage corvane_agents_steering corvane_agents_context_refresh corvane_agents_session_selections corvane_machine corvane_machine_state corvane_auth corvane_framework corvane_rt corvane_log
       corvane_json nlohmann_json::nlohmann_json fmt::fmt)
