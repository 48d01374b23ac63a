# The recording session sink; only where the session object is configured.
if(TARGET corvane_agents_session_object)
  add_library(corvane_support_recording_sink STATIC ${CMAKE_CURRENT_LIST_DIR}/recording_sink.cpp)
  target_link_libraries(corvane_support_recording_sink
    PUBLIC corvane_options corvane_agents_session_object GTest::gtest)
  target_include_directories(corvane_support_recording_sink PUBLIC ${PROJECT_SOURCE_DIR}/tests)
endif()
