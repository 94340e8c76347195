# norvane_library(<folder> [PUBLIC deps...] [PRIVATE deps...])
# Builds every .cpp below src/<folder> into the static library norvane_<folder>.
# Folders that do not exist yet are skipped, so the tree can grow a folder at a time.
set(NORVANE_ALL_LIBRARIES "" CACHE INTERNAL "")

function(norvane_library folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(target norvane_${folder})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  else()
    # Nothing built here yet: an interface target keeps the dependency chain whole.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    set(ARG_PUBLIC ${ARG_PUBLIC} ${ARG_PRIVATE})
    set(ARG_PRIVATE "")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
    set(NORVANE_ALL_LIBRARIES ${NORVANE_ALL_LIBRARIES} ${target} CACHE INTERNAL "")
    return()
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set(NORVANE_ALL_LIBRARIES ${NORVANE_ALL_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

# norvane_tests(<folder> LIBS <targets...>)
# One test executable per folder below tests/, discovered by ctest.
function(norvane_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE NORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                               NORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300)
endfunction()
