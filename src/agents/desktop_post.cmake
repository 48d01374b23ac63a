corvane_library(corvane_agents_desktop_post SOURCES desktop_post.cpp DEPS corvane_auth corvane_net corvane_json fmt::fmt)
