# Shared compiler settings, dependency lookups and helper functions.
include(GNUInstallDirs)

if(QUILLFERN_SANITIZE)
  # -fno-sanitize=null: QCoro's awaiting of Qt signals binds a reference to Qt's null QPrivateSignal
  # tag inside Qt's own headers; AddressSanitizer still stops on any real null dereference.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUILLFERN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLFERN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # AddressSanitizer only: clang 14 cannot put UBSan checks into coroutine code, and UBSan already
  # runs over the whole test suite in the sanitizer build.
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
  add_custom_target(quillfern_fuzzers)
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(Threads REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent
  WebEngineCore WebEngineWidgets Multimedia MultimediaWidgets)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
find_package(Qt6Keychain REQUIRED)
find_package(exiv2 CONFIG REQUIRED)
find_package(libheif CONFIG REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
if(QUILLFERN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUILLFERN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Warnings for our own code only (imported targets' headers are SYSTEM includes); with
# QUILLFERN_WERROR they fail the build.
set(QUILLFERN_WARNINGS -Wall -Wextra)
if(QUILLFERN_WERROR)
  list(APPEND QUILLFERN_WARNINGS -Werror)
endif()

# quillfern_library(NAME <target> [QT] SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# A library whose public headers live in <folder>/include.
function(quillfern_library)
  cmake_parse_arguments(ARG "QT" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${ARG_NAME} PRIVATE ${QUILLFERN_WARNINGS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${ARG_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(ARG_QT)
    set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
endfunction()

# quillfern_test(NAME <target> [QT] [KEYRING] [DISPLAY] [SCREEN WxH] [SOUND] SOURCES ... LIBS ...
#                [TIMEOUT s] [TEST_SUFFIX s])
# A GoogleTest binary; each test case becomes one CTest test, run through tests/support/isolated.sh
# so that HOME, XDG folders and Qt settings are private to the test. KEYRING also starts a private
# session bus with an unlocked secret service. DISPLAY runs each test case on the xcb platform on a
# private X server with a window manager (for video, native surfaces, widgets over video, what a
# layout shows, web pages); without it Qt renders offscreen. SCREEN sets that server's screen size
# (default 1600x1200). SOUND also starts a private sound server. Screenshots kept by tests
# (quillfern::test::keepScreenshot) land in <build>/test-screenshots/<target>/. TEST_SUFFIX is appended to every test name (one source built
# twice, for two set-ups).
function(quillfern_test)
  cmake_parse_arguments(ARG "QT;KEYRING;SERIAL;DISPLAY;SOUND" "NAME;TIMEOUT;TEST_SUFFIX;SCREEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  # A test's own sources (its cases and fixtures) are built with -Og in optimised builds: they take a
  # third less time to compile, and CI may have two cores. What they test, and the shared test
  # support (screen grabs and pixel comparisons), keep the build type's optimisation.
  target_compile_options(${ARG_NAME} PRIVATE ${QUILLFERN_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:-Og>)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock quillfern_test_main)
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  if(ARG_QT)
    set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
  set(wrapper "${PROJECT_SOURCE_DIR}/tests/support/isolated.sh")
  set(emulator "${wrapper}")
  foreach(option KEYRING DISPLAY SOUND)
    if(ARG_${option})
      string(TOLOWER "${option}" flag)
      list(APPEND emulator "--${flag}")
    endif()
  endforeach()
  if(ARG_SCREEN)
    list(APPEND emulator --screen "${ARG_SCREEN}")
  endif()
  set_target_properties(${ARG_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "QUILLFERN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "QUILLFERN_SCREENSHOT_DIR=set:${PROJECT_BINARY_DIR}/test-screenshots/${ARG_NAME}")
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  set(suffix)
  if(ARG_TEST_SUFFIX)
    set(suffix TEST_SUFFIX "${ARG_TEST_SUFFIX}")
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST ${suffix} PROPERTIES ${props})
endfunction()

# Adds every folder below ROOT that holds a CMakeLists.txt (in sorted order).
function(quillfern_add_leaf_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir "${f}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# quillfern_fuzzer(NAME fuzz_<what> SOURCES ... LIBS ...): a libFuzzer binary (QUILLFERN_FUZZ builds only).
function(quillfern_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${QUILLFERN_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/fuzz/support")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  add_dependencies(quillfern_fuzzers ${ARG_NAME})
endfunction()

# quillfern_bench(NAME bench_<what> SOURCES ... LIBS ...): a benchmark program (QUILLFERN_BUILD_BENCH builds only).
function(quillfern_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${QUILLFERN_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# quillfern_glob_library(NAME <target> [QT] PUBLIC_LIBS ... PRIVATE_LIBS ...): a library made of every
# src/*.cpp of the folder (several people add files to one library without touching this list).
function(quillfern_glob_library)
  cmake_parse_arguments(ARG "QT" "NAME" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.h"
       "${CMAKE_CURRENT_SOURCE_DIR}/include/*/*/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.qrc")
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT sources)
    return()  # nothing written yet
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.h"
       "${CMAKE_CURRENT_SOURCE_DIR}/include/*/*/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.qrc")
  if(ARG_QT)
    set(qt QT)
  endif()
  quillfern_library(NAME ${ARG_NAME} ${qt} SOURCES ${sources}
    PUBLIC_LIBS ${ARG_PUBLIC_LIBS} PRIVATE_LIBS ${ARG_PRIVATE_LIBS})
endfunction()
