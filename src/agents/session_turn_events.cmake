# The turn road's event side: the session's event pump, permission requests
# and answers, and tool-call attribution. Part of the session object's
# library, beside the rest of the turn road.
target_sources(corvane_agents_session_object PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session/attribution.cpp ${CMAKE_CURRENT_LIST_DIR}/session/permissions.cpp)
target_link_libraries(corvane_agents_session_object PRIVATE corvane_agents_google_boundary)
