# Warning and sanitizer flags for the project's own targets (zarn_target_flags).
set(ZARN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own std::string operations
# (inlined char_traits::copy on short literals), which cannot overlap; GCC 13 no longer does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZARN_WARNINGS -Wno-restrict)
endif()
if(ZARN_WERROR)
  list(APPEND ZARN_WARNINGS -Werror)
endif()

set(ZARN_SANITIZER_FLAGS "")
if(ZARN_SANITIZE STREQUAL "address")
  set(ZARN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(ZARN_SANITIZE STREQUAL "thread")
  set(ZARN_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZARN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZARN_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(ZARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZARN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  list(APPEND ZARN_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()
# Instrumented builds of the default build type compile at -O1 (it comes after the build
# type's -O2, so it wins): the level the sanitizers are made for, and on the template-heavy
# test programs ASan+UBSan code generation takes about 40 % less time than at -O2.
if(ZARN_SANITIZER_FLAGS AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  list(APPEND ZARN_SANITIZER_FLAGS -O1)
endif()
if(ZARN_SANITIZER_FLAGS)
  add_compile_options(${ZARN_SANITIZER_FLAGS})
  string(REPLACE ";" " " _zarn_san "${ZARN_SANITIZER_FLAGS}")
  string(REPLACE "fuzzer-no-link," "" _zarn_san "${_zarn_san}")
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} ${_zarn_san}")
endif()

function(zarn_target_flags target)
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
endfunction()

# zarn_layer(NAME [DEPS lib...] [EXTRA lib...]): one static library per source folder,
# holding every .cpp of that folder. A folder with no sources yet is a header-only
# interface library, so later folders can link it before it has code.
function(zarn_layer name)
  cmake_parse_arguments(L "" "" "DEPS;EXTRA" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER _src EXCLUDE REGEX "/miniaudio_impl\\.c$")
  set(_deps "")
  foreach(d IN LISTS L_DEPS)
    list(APPEND _deps zarn_${d})
  endforeach()
  if(_src)
    add_library(zarn_${name} STATIC ${_src})
    target_include_directories(zarn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zarn_${name} PUBLIC ${_deps} ${L_EXTRA} Threads::Threads)
    zarn_target_flags(zarn_${name})
  else()
    add_library(zarn_${name} INTERFACE)
    target_include_directories(zarn_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zarn_${name} INTERFACE ${_deps} ${L_EXTRA} Threads::Threads)
  endif()
endfunction()
