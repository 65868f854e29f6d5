# Where the launcher updates from. UPDATE_SERVER_HOST names the update
# server, or several separated by commas, tried in that order (a run takes
# the list from the first that gives one and moves on when one fails).
# UPDATE_SERVER_TLS=ON makes the launcher speak HTTPS on port 443 and
# authenticate the server: its certificate must chain to the system's trust
# store, or to the certificates of UPDATE_SERVER_CA_FILE, which are compiled
# into the launcher (a private CA needs no file on players' machines). OFF,
# the default, keeps plain HTTP on port 80.
#
# Like the release key, the settings never enter a library: each launcher
# gets a generated source defining them (launcher/update_server_build.h),
# so the tests build launchers for other servers from the same objects.

set(UPDATE_SERVER_HOST "localhost" CACHE STRING
    "Host name of the update server compiled into the launcher; several, separated by commas, are tried in order")
option(UPDATE_SERVER_TLS "The launcher fetches updates over HTTPS (port 443) instead of plain HTTP (port 80)" OFF)
set(UPDATE_SERVER_CA_FILE "" CACHE FILEPATH
    "PEM file of CA certificates the launcher trusts for its update server besides the system's (needs UPDATE_SERVER_TLS)")

# Stops configure unless hosts is one or more names or addresses separated
# by commas, each a bare host as the request's Host line carries it.
function(brimvale_check_update_hosts hosts)
  string(REPLACE "," ";" names "${hosts}")
  set(count 0)
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    if(name STREQUAL "")
      continue()
    endif()
    if(NOT name MATCHES "^[A-Za-z0-9.-]+$")
      message(FATAL_ERROR "UPDATE_SERVER_HOST: '${name}' is not a host name or IPv4 address (letters, digits, "
                          "'.' and '-' only; no scheme, port or path). Several hosts are separated by commas.")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "UPDATE_SERVER_HOST names no host.")
  elseif(count GREATER 16)
    message(FATAL_ERROR "UPDATE_SERVER_HOST names ${count} hosts; a launcher tries at most 16.")
  endif()
endfunction()

# The certificates of a CA file as the text of a C string literal, in
# out_var; stops configure unless the file holds at least one certificate.
function(brimvale_trusted_pem_literal path out_var)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "UPDATE_SERVER_CA_FILE: '${path}' is not a file.")
  endif()
  find_program(BRIMVALE_OPENSSL_PROGRAM openssl)
  if(NOT BRIMVALE_OPENSSL_PROGRAM)
    message(FATAL_ERROR "UPDATE_SERVER_CA_FILE needs the openssl program (Debian package openssl).")
  endif()
  execute_process(COMMAND "${BRIMVALE_OPENSSL_PROGRAM}" storeutl -certs -noout "${path}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT listing MATCHES "Total found: ([0-9]+)" OR CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "UPDATE_SERVER_CA_FILE: '${path}' holds no PEM certificate. ${errors}")
  endif()
  file(READ "${path}" pem)
  string(REPLACE "\\" "\\\\" pem "${pem}")
  string(REPLACE "\"" "\\\"" pem "${pem}")
  string(REPLACE "\r" "" pem "${pem}")
  string(REPLACE "\n" "\\n\"\n    \"" pem "${pem}")
  set(${out_var} "\"${pem}\"" PARENT_SCOPE)
endfunction()

# Writes generated/update_server_<name>.cpp for a launcher that updates from
# hosts, over TLS when tls is true, trusting the certificates of ca_file
# too (empty: the system's trust store alone); its path goes to out_var.
function(brimvale_update_server_source out_var name hosts tls ca_file)
  brimvale_check_update_hosts("${hosts}")
  set(BRIMVALE_UPDATE_SERVER_HOSTS "${hosts}")
  set(BRIMVALE_UPDATE_SERVER_TLS 0)
  if(tls)
    set(BRIMVALE_UPDATE_SERVER_TLS 1)
  endif()
  set(BRIMVALE_UPDATE_SERVER_CA "\"\"")
  if(NOT ca_file STREQUAL "")
    if(NOT tls)
      message(FATAL_ERROR "UPDATE_SERVER_CA_FILE is set but UPDATE_SERVER_TLS is OFF: a CA vouches only for an "
                          "HTTPS server.")
    endif()
    brimvale_trusted_pem_literal("${ca_file}" BRIMVALE_UPDATE_SERVER_CA)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_file}")
  endif()
  set(source ${CMAKE_BINARY_DIR}/generated/update_server_${name}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/update_server.cpp.in ${source} @ONLY)
  set(${out_var} ${source} PARENT_SCOPE)
endfunction()

brimvale_update_server_source(brimvale_configured_server_source configured "${UPDATE_SERVER_HOST}"
                              "${UPDATE_SERVER_TLS}" "${UPDATE_SERVER_CA_FILE}")
if(UPDATE_SERVER_TLS)
  set(brimvale_server_trust "the system's trust store")
  if(NOT UPDATE_SERVER_CA_FILE STREQUAL "")
    string(APPEND brimvale_server_trust " and ${UPDATE_SERVER_CA_FILE}")
  endif()
  message(STATUS "Update server: ${UPDATE_SERVER_HOST}, HTTPS on port 443, trusting ${brimvale_server_trust}")
else()
  message(STATUS "Update server: ${UPDATE_SERVER_HOST}, plain HTTP on port 80")
endif()

# The tests build two more launchers the same way: brimvale-launcher-tls for
# https://localhost, trusting a throw-away CA that configure makes in the
# build tree (test-pki/, with its key, which the tests sign their servers'
# certificates with), and brimvale-launcher-hosts for the update hosts
# 127.0.0.2 and 127.0.0.1, tried in that order.
function(brimvale_add_test_launchers)
  if(NOT BRIMVALE_TESTS)
    return()
  endif()
  set(pki ${CMAKE_BINARY_DIR}/test-pki)
  if(NOT EXISTS ${pki}/update_ca.pem OR NOT EXISTS ${pki}/update_ca.key)
    find_program(BRIMVALE_OPENSSL_PROGRAM openssl REQUIRED)
    file(MAKE_DIRECTORY ${pki})
    execute_process(
      COMMAND "${BRIMVALE_OPENSSL_PROGRAM}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
              -keyout ${pki}/update_ca.key -out ${pki}/update_ca.pem -days 3650 -subj "/CN=Brimvale Test Update CA"
              -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Could not make the tests' update CA in ${pki}: ${errors}")
    endif()
  endif()
  brimvale_update_server_source(tls_source test_tls "localhost" ON ${pki}/update_ca.pem)
  brimvale_update_server_source(hosts_source test_hosts "127.0.0.2, 127.0.0.1" OFF "")
  foreach(variant tls hosts)
    add_executable(brimvale-launcher-${variant} launcher/main.cpp ${${variant}_source}
                                                ${brimvale_configured_key_source})
    target_link_libraries(brimvale-launcher-${variant} PRIVATE brimvale_launcher_core)
    set_target_properties(brimvale-launcher-${variant} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    foreach(test transfer_e2e_test https_e2e_test)
      if(TARGET ${test})
        add_dependencies(${test} brimvale-launcher-${variant})
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL brimvale_add_test_launchers)
