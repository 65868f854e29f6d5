# libFuzzer targets (fuzz/*_fuzz.cpp), one executable each, named after the
# file. Nothing here takes effect unless the build is configured with clang
# and -DBRIMVALE_FUZZ=ON, best in a build directory of its own:
#
#   cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DBRIMVALE_FUZZ=ON
#   cmake --build build-fuzz -j2 --target fuzz
#
# (fuzz/run does exactly that and then runs every target.) The layers the
# targets exercise (base, net, http, updater) are compiled with coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer
# (-fsanitize=fuzzer-no-link,address,undefined); the targets themselves with
# -fsanitize=fuzzer,address,undefined, which brings in libFuzzer's main. The
# sanitizer runtimes go onto the link line of everything that uses those
# layers, so the rest of the build (tests, launcher) still links in this
# directory. Every UBSan finding aborts, so libFuzzer keeps the input.

option(BRIMVALE_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)
if(NOT BRIMVALE_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "BRIMVALE_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14); "
                  "no fuzz targets are built with ${CMAKE_CXX_COMPILER_ID}.")
  return()
endif()

set(brimvale_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

foreach(layer brimvale_base brimvale_net brimvale_http brimvale_updater)
  target_compile_options(${layer} PRIVATE -fsanitize=fuzzer-no-link ${brimvale_fuzz_sanitizers})
endforeach()
# Every layer links brimvale_base, so whatever links a layer gets the runtimes.
target_link_options(brimvale_base INTERFACE -fsanitize=address,undefined)

file(GLOB brimvale_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(brimvale_fuzz_targets)
foreach(fuzz_source ${brimvale_fuzz_sources})
  get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
  add_executable(${fuzz_name} ${fuzz_source})
  target_link_libraries(${fuzz_name} PRIVATE brimvale_updater)
  target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer ${brimvale_fuzz_sanitizers})
  target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  # Run without naming a corpus, a target reads its committed seeds and keeps
  # what it finds in a working corpus here in the build directory.
  target_compile_definitions(${fuzz_name} PRIVATE
    "BRIMVALE_FUZZ_SEED_CORPUS=\"${CMAKE_SOURCE_DIR}/fuzz/corpus/${fuzz_name}\""
    "BRIMVALE_FUZZ_WORK_CORPUS=\"${CMAKE_BINARY_DIR}/fuzz-corpus/${fuzz_name}\"")
  set_target_properties(${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  list(APPEND brimvale_fuzz_targets ${fuzz_name})
endforeach()

add_custom_target(fuzz DEPENDS ${brimvale_fuzz_targets})
