# Every library the components link, found once. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2 harfbuzz)
pkg_check_modules(DNSSD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

find_library(YUV_LIBRARY NAMES yuv REQUIRED)
find_path(YUV_INCLUDE_DIR NAMES libyuv.h REQUIRED)
add_library(kiv_libyuv INTERFACE)
target_link_libraries(kiv_libyuv INTERFACE ${YUV_LIBRARY})
target_include_directories(kiv_libyuv SYSTEM INTERFACE ${YUV_INCLUDE_DIR})

include(GoogleTest)

set(KIV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Werror)
# GCC 12 at -O3 reports overlaps, bounds and null pointers inside inlined
# standard-library, Boost and GoogleTest code that cannot happen; they stay
# warnings there, so an optimised build of any type (Release, RelWithDebInfo,
# MinSizeRel) does not fail on the compiler's guess.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(warning null-dereference restrict array-bounds stringop-overflow stringop-overread)
    list(APPEND KIV_WARNINGS
         "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-error=${warning}>")
  endforeach()
endif()

if(KIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KIV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
