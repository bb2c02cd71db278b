// The headers nearly every translation unit parses, compiled once per tree
// (cmake/velq.cmake). Third-party and standard headers only: a project header
// here would rebuild the whole tree whenever it changes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Compiled once, in velq_precompiled.cpp, rather than again in every unit
// that uses them: without optimisation each unit emits its own copy of every
// member it calls, and these were the largest share of each sanitizer
// object. libstdc++ drops its own declaration for std::string from C++20 on,
// as its shared library lacks the C++20 members. Optimised trees keep their
// own copies: GCC 12 inlines them differently then, and warns (-Warray-bounds)
// inside std::string where it did not.
#ifndef __OPTIMIZE__
extern template class std::basic_string<char>;
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#endif
