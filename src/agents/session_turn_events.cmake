# The turn road's event side: permission requests and answers and tool-call
# attribution beside the rest of the turn road in the session object's
# library; the event pump beside open, close and failure, whose failure and
# helper ends it awaits.
target_sources(corvane_agents_session_object PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session/attribution.cpp ${CMAKE_CURRENT_LIST_DIR}/session/permissions.cpp)
target_link_libraries(corvane_agents_session_object PRIVATE corvane_agents_google_boundary)
target_sources(corvane_agents_session_lifecycle PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session/pump.cpp)
target_link_libraries(corvane_agents_session_lifecycle PRIVATE corvane_agents_google_boundary)
