# The end of the turn road: the prompt wait, turn end, replies and results.
# Part of the session object's library: dispatch hands its sent prompt on
# here, and the turn end re-drives the queue. A turn end may fail and tear
# down the session, which the lifecycle library does.
target_sources(corvane_agents_session_object PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session/prompt_wait.cpp ${CMAKE_CURRENT_LIST_DIR}/session/turn_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session/replies.cpp ${CMAKE_CURRENT_LIST_DIR}/session/results.cpp)
target_link_libraries(corvane_agents_session_object PUBLIC corvane_agents_gitwatch corvane_agents_session_lifecycle corvane_agents_gemini_use)
