corvane_area(agents mail_text_bench_wanted)
if(mail_text_bench_wanted)
  add_executable(mail_text_bench ${CMAKE_CURRENT_LIST_DIR}/mail_text_bench.cpp)
  target_link_libraries(mail_text_bench PRIVATE corvane_options corvane_agents_mail_watch_reading corvane_support_gmail_raw PkgConfig::GMIME
                        PkgConfig::GLIB benchmark::benchmark fmt::fmt)
endif()
