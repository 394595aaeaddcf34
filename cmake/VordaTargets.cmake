function(vorda_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wformat=2
                         -Wimplicit-fallthrough)
  if(VORDA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(VORDA_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORDA_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORDA_THREAD_SAFETY needs clang (CXX=clang++-16)")
  endif()
  # -beta adds the lock-order check (ACQUIRED_BEFORE); see src/common/mutex.h.
  add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()

if(VORDA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vorda_component(name [LIBS ...]): static library vorda_<name> from every .cpp of the folder.
function(vorda_component name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # Headers only, so far.
    add_library(vorda_${name} INTERFACE)
    target_include_directories(vorda_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vorda_${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(vorda_${name} STATIC ${srcs})
  target_include_directories(vorda_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vorda_${name} PUBLIC ${ARG_LIBS})
  vorda_warnings(vorda_${name})
endfunction()

# Every *_test.cpp under <root>/<folder>/ becomes its own executable, linked with the library
# of the same folder (vorda_<folder>) and with gtest/gmock, labelled <label>.
function(vorda_add_test_tree root label)
  if(NOT EXISTS ${root})
    return()
  endif()
  file(GLOB dirs LIST_DIRECTORIES true ${root}/*)
  foreach(dir IN LISTS dirs)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(folder ${dir} NAME)
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_support.cpp)
    foreach(t IN LISTS tests)
      get_filename_component(base ${t} NAME_WE)
      set(exe ${label}_${folder}_${base})
      add_executable(${exe} ${t} ${helpers})
      target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
      if(TARGET vorda_${folder})
        target_link_libraries(${exe} PRIVATE vorda_${folder})
      endif()
      if(EXISTS ${dir}/link.cmake)
        include(${dir}/link.cmake)
      endif()
      target_link_libraries(${exe} PRIVATE vorda_testsupport GTest::gmock GTest::gtest_main Threads::Threads)
      target_compile_definitions(${exe} PRIVATE
        VORDA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORDA_BINARY_DIR="${CMAKE_BINARY_DIR}")
      vorda_warnings(${exe})
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES LABELS ${label})
      # A refusing `shutdown` comes first on every test's PATH: no test can power the machine off.
      set_tests_properties(${exe} PROPERTIES ENVIRONMENT_MODIFICATION
                           "PATH=path_list_prepend:${CMAKE_SOURCE_DIR}/tests/support/guard-bin")
      if(label STREQUAL "e2e")
        set_tests_properties(${exe} PROPERTIES TIMEOUT 600)
      else()
        set_tests_properties(${exe} PROPERTIES TIMEOUT 120)
      endif()
    endforeach()
  endforeach()
endfunction()
