# Build helpers and build types shared by every folder.

set(WEBSQL_WARNINGS -Wall -Wextra -Werror)

# Sanitizer build types: Asan (AddressSanitizer + UndefinedBehaviorSanitizer) and Tsan.
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all")
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g -fno-omit-frame-pointer -fsanitize=thread")
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(EXPAT REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc io)
find_package(Boost 1.74 REQUIRED)
find_package(LibXslt REQUIRED)
find_package(LibXml2 REQUIRED)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)

# libcurl, libpq, libxslt and ICU are loaded when first used (foundation/platform/plt1lib.h),
# not linked: with the libraries they pull in they were most of what the loader mapped and
# relocated at start. Only their headers are taken, for the types and prototypes.
add_library(websql_loaded_headers INTERFACE)
get_target_property(curl_includes CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(xslt_includes LibXslt::LibXslt INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(xml_includes LibXml2::LibXml2 INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(websql_loaded_headers INTERFACE ${curl_includes} ${LIBPQ_INCLUDE_DIRS}
                           ${xslt_includes} ${xml_includes} ${ICU_INCLUDE_DIRS})

# Third-party libraries reach only the platform layer; everything links through it.
set(WEBSQL_THIRD_PARTY
    EXPAT::EXPAT SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto websql_loaded_headers
    Boost::headers
    PkgConfig::XCRYPT Threads::Threads ${CMAKE_DL_LIBS})

set(WEBSQL_SUBSYSTEM_TARGETS "" CACHE INTERNAL "")

# websql_subsystem(NAME): one object library of every unit in the calling folder.
# A unit is one header and one source; adding one needs no change here.
function(websql_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(zwb_${name} OBJECT ${sources})
  target_include_directories(zwb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(zwb_${name} PRIVATE ${WEBSQL_WARNINGS})
  target_compile_definitions(zwb_${name} PRIVATE WEBSQL_BUILDING_LIBRARY
                             WEBSQL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             WEBSQL_VERSION="${PROJECT_VERSION}")
  target_link_libraries(zwb_${name} PUBLIC ${WEBSQL_THIRD_PARTY})
  if(WEBSQL_FUZZ)
    # The fuzzers see the library's branches only when it is instrumented too.
    target_compile_options(zwb_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set(WEBSQL_SUBSYSTEM_TARGETS ${WEBSQL_SUBSYSTEM_TARGETS} zwb_${name} CACHE INTERNAL "")
endfunction()

# websql_tests([NAME...]): one GoogleTest program per tests/<subsystem>/<unit>_test.cpp in the
# folder; the programs named run a second time on PostgreSQL stores (NAME_pg).
function(websql_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE ${WEBSQL_WARNINGS})
    target_compile_definitions(${name} PRIVATE
        WEBSQL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        WEBSQL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        WEBSQL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_libraries(${name} PRIVATE zwb websql_test_support GTest::gtest GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
        ENVIRONMENT "WEBSQL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    # The suites of ARGN run a second time with their stores on a PostgreSQL test server.
    if(name IN_LIST ARGN)
      add_test(NAME ${name}_pg COMMAND ${name})
      set_tests_properties(${name}_pg PROPERTIES TIMEOUT 300
          ENVIRONMENT "WEBSQL_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZWB_TEST_STORE=postgresql")
    endif()
  endforeach()
endfunction()
