# Steering: the records exchanged with the platform (read by the session
# object and the outbox), and the steers poll with its tasks and the receipt
# queue into the reply outbox.
corvane_library(corvane_agents_steering_records SOURCES steering/records.cpp
  DEPS corvane_agents_acp corvane_json nlohmann_json::nlohmann_json fmt::fmt)
corvane_library(corvane_agents_steering SOURCES steering/queue.cpp steering/poll.cpp
  DEPS corvane_agents_steering_records corvane_agents_desktop_api corvane_agents_inbox corvane_agents_session_object corvane_agents_mod
       corvane_agents_outbox corvane_auth corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json)
target_link_libraries(corvane_agents_steering PRIVATE Boost::url)
