# Turn control of the live session: cancels, interrupts and latches, stalls,
# the context-refresh hand-off, the permission refresh, automatic stop
# claims and the session's half of steering. Part of the session object's
# library: the turn road calls into each of them.
target_sources(corvane_agents_session_object PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session/cancels.cpp ${CMAKE_CURRENT_LIST_DIR}/session/stalls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session/handoff.cpp ${CMAKE_CURRENT_LIST_DIR}/session/permission_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session/stop_claim.cpp ${CMAKE_CURRENT_LIST_DIR}/session/steering.cpp)
target_link_libraries(corvane_agents_session_object PUBLIC corvane_agents_steering_records
  PRIVATE corvane_agents_context_refresh)
