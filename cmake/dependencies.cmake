# Every third-party library velq links, found once here. Targets named
# velq::<lib> wrap the pkg-config ones so component CMake files stay short.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# Debian ships fmt as a shared library only, and a shared libfmt drags
# libstdc++.so into every start of velq; header-only fmt compiles all of fmt
# again in every translation unit. So fmt's out-of-line part is compiled once,
# from Debian's headers, into a static library.
find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(velq_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
target_include_directories(velq_fmt PUBLIC ${FMT_INCLUDE_DIR})
add_library(fmt::fmt ALIAS velq_fmt)
# Howard Hinnant's date: its header-only calendar (date::date); the tests
# also link its tz library (date::date-tz) to check velq's tzdata reader.
find_package(date CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
# Boost.Beast (header-only) for WebSocket clients; its TLS needs libssl,
# linked from the static archives where Debian ships them, so a start of
# velq loads no further shared objects.
find_package(Boost 1.74 REQUIRED)
find_library(OPENSSL_SSL_STATIC_LIBRARY NAMES libssl.a)
find_library(OPENSSL_CRYPTO_STATIC_LIBRARY NAMES libcrypto.a)
add_library(velq_tls INTERFACE)
target_include_directories(velq_tls INTERFACE ${OPENSSL_INCLUDE_DIR})
if(OPENSSL_SSL_STATIC_LIBRARY AND OPENSSL_CRYPTO_STATIC_LIBRARY)
  include(${CMAKE_CURRENT_LIST_DIR}/openssl_deferred_cpuid.cmake)
  velq_defer_openssl_cpuid(OPENSSL_CRYPTO_STATIC_LIBRARY)
  target_link_libraries(velq_tls INTERFACE ${OPENSSL_SSL_STATIC_LIBRARY} ${OPENSSL_CRYPTO_STATIC_LIBRARY}
                        Threads::Threads ${CMAKE_DL_LIBS})
else()
  target_link_libraries(velq_tls INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()
add_library(velq::tls ALIAS velq_tls)
add_library(velq_beast INTERFACE)
target_link_libraries(velq_beast INTERFACE Boost::headers velq::tls)
add_library(velq::beast ALIAS velq_beast)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
find_library(PCRE2_STATIC_LIBRARY NAMES libpcre2-8.a)
if(PCRE2_STATIC_LIBRARY)
  add_library(velq_pcre2 INTERFACE)
  target_include_directories(velq_pcre2 INTERFACE ${PCRE2_INCLUDE_DIRS})
  target_link_libraries(velq_pcre2 INTERFACE ${PCRE2_STATIC_LIBRARY})
  add_library(velq::pcre2 ALIAS velq_pcre2)
else()
  add_library(velq::pcre2 ALIAS PkgConfig::PCRE2)
endif()
# RE2 runs the model's search patterns: linear time whatever the pattern.
# Its static archive keeps the shared object off velq's start.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_library(RE2_STATIC_LIBRARY NAMES libre2.a)
if(RE2_STATIC_LIBRARY)
  add_library(velq_re2 INTERFACE)
  target_include_directories(velq_re2 INTERFACE ${RE2_INCLUDE_DIRS})
  target_link_libraries(velq_re2 INTERFACE ${RE2_STATIC_LIBRARY} Threads::Threads)
  add_library(velq::re2 ALIAS velq_re2)
else()
  add_library(velq::re2 ALIAS PkgConfig::RE2)
endif()
# Oniguruma is loaded at run time (dlopen) by the highlighter: Debian ships no
# static archive, and a linked libonig costs every start. Only its headers
# are needed at build time, so velq::onig carries no library.
add_library(velq_onig INTERFACE)
target_include_directories(velq_onig INTERFACE ${ONIG_INCLUDE_DIRS})
target_link_libraries(velq_onig INTERFACE ${CMAKE_DL_LIBS})
add_library(velq::onig ALIAS velq_onig)
add_library(velq::tiff ALIAS PkgConfig::TIFF)

# cmark-gfm ships no pkg-config file on Debian 12.
find_path(CMARK_GFM_INCLUDE_DIR cmark-gfm.h REQUIRED)
# Static archives where Debian ships them: every shared object costs start-up.
find_library(CMARK_GFM_LIBRARY NAMES libcmark-gfm.a cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_LIBRARY NAMES libcmark-gfm-extensions.a cmark-gfm-extensions REQUIRED)
add_library(velq_cmark INTERFACE)
target_include_directories(velq_cmark INTERFACE ${CMARK_GFM_INCLUDE_DIR})
target_link_libraries(velq_cmark INTERFACE ${CMARK_GFM_EXT_LIBRARY} ${CMARK_GFM_LIBRARY})
add_library(velq::cmark ALIAS velq_cmark)

# stb is header-only (libstb-dev also ships a shared libstb).
find_path(STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
add_library(velq_stb INTERFACE)
target_include_directories(velq_stb INTERFACE ${STB_INCLUDE_DIR})
add_library(velq::stb ALIAS velq_stb)

if(VELQ_BUILD_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  set(VELQ_TESTS ${GTest_FOUND})
  if(NOT GTest_FOUND)
    message(STATUS "velq: GoogleTest is not installed; the unit tests are not built")
  endif()
elseif(VELQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
  set(VELQ_TESTS ON)
else()
  set(VELQ_TESTS OFF)
endif()
if(VELQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
