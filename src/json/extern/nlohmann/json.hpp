// Stands in front of the library's own header on the include path of every
// target that uses it: after the library, it declares the one JSON type the
// program uses (ordered keys), its parser, lexer and serializer as
// instantiated elsewhere (src/json/instances.cpp). Without it every file that
// parses or dumps JSON compiled its own copy of them, about two seconds of
// every such compile.
#pragma once
#pragma GCC system_header

#include_next <nlohmann/json.hpp>

#include <string>
#include <vector>

#define CORVANE_JSON_INSTANCES(kind)                                                                              \
    kind template class nlohmann::basic_json<nlohmann::ordered_map>;                                              \
    kind template class std::vector<nlohmann::ordered_json>;                                                      \
    kind template struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;                              \
    kind template class nlohmann::detail::serializer<nlohmann::ordered_json>;                                     \
    kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                            \
    kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;                   \
    kind template class nlohmann::detail::lexer<nlohmann::ordered_json,                                           \
                                                nlohmann::detail::iterator_input_adapter<const char*>>;           \
    kind template class nlohmann::detail::lexer<                                                                  \
        nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;           \
    kind template class nlohmann::detail::parser<nlohmann::ordered_json,                                          \
                                                 nlohmann::detail::iterator_input_adapter<const char*>>;          \
    kind template class nlohmann::detail::parser<                                                                 \
        nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

#ifndef CORVANE_JSON_INSTANTIATING
CORVANE_JSON_INSTANCES(extern)
#endif
