# The turn road of the live session: intake, the queue, dispatch and the
# inputs that never became turns. Part of the session object's library: the
# object re-drives its queue from its own hand-off and adoption.
target_sources(corvane_agents_session_object PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session/queue.cpp ${CMAKE_CURRENT_LIST_DIR}/session/intake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session/dispatch.cpp ${CMAKE_CURRENT_LIST_DIR}/session/unstarted.cpp)
target_link_libraries(corvane_agents_session_object PRIVATE Boost::url PkgConfig::UUID)
