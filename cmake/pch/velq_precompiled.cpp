// The one copy of the classes velq_precompiled.h declares extern.
#include <velq_precompiled.h>

template class std::basic_string<char>;
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
