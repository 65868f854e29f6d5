# The release key as a file: brimvale_public_key_from_file reads a PEM file,
# either the Ed25519 private key that signs releases or its public half
# (`openssl pkey -in KEY.pem -pubout`), and gives the public key as 64
# lowercase hexadecimal digits, the form of UPDATE_SIGNING_PUBLIC_KEY. The
# key is taken apart by the openssl program, never by hand. Anything but a
# readable, unencrypted Ed25519 key stops with the reason.
#
# Also a script, for trying a file without configuring a tree:
#     cmake -DKEY_FILE=KEY.pem -P cmake/signing_key_file.cmake

# A DER SubjectPublicKeyInfo of an Ed25519 key is this fixed prefix (the
# algorithm 1.3.101.112 and the bit string's header) and the 32 key bytes.
set(BRIMVALE_ED25519_DER_PREFIX "302a300506032b6570032100")

function(brimvale_public_key_from_file path out_var)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "UPDATE_SIGNING_PUBLIC_KEY_FILE: '${path}' is not a file.")
  endif()
  find_program(BRIMVALE_OPENSSL_PROGRAM openssl)
  if(NOT BRIMVALE_OPENSSL_PROGRAM)
    message(FATAL_ERROR "UPDATE_SIGNING_PUBLIC_KEY_FILE needs the openssl program (Debian package openssl).")
  endif()
  file(READ "${path}" pem LIMIT 65536)
  set(public_input)
  if(pem MATCHES "-----BEGIN PUBLIC KEY-----")
    set(public_input -pubin)
  endif()
  if(CMAKE_BINARY_DIR)
    set(der "${CMAKE_BINARY_DIR}/generated/signing_public_key.der")
  else()
    string(RANDOM LENGTH 12 token)
    set(der "/tmp/brimvale-signing-key-${token}.der")
  endif()
  file(REMOVE "${der}")
  get_filename_component(der_dir "${der}" DIRECTORY)
  file(MAKE_DIRECTORY "${der_dir}")
  # An empty pass phrase: an encrypted key fails here instead of prompting.
  execute_process(
    COMMAND "${BRIMVALE_OPENSSL_PROGRAM}" pkey ${public_input} -in "${path}" -passin pass: -pubout -outform DER
            -out "${der}"
    INPUT_FILE /dev/null
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
  set(hex "")
  if(status EQUAL 0 AND EXISTS "${der}")
    file(READ "${der}" hex HEX)
  endif()
  file(REMOVE "${der}")
  if(NOT status EQUAL 0)
    # openssl's first line says it; the rest is its error stack.
    string(REGEX REPLACE "\n.*" "" errors "${errors}")
    message(FATAL_ERROR "UPDATE_SIGNING_PUBLIC_KEY_FILE: '${path}' is no unencrypted PEM key that openssl can "
                        "read (${errors}).")
  endif()
  string(LENGTH "${BRIMVALE_ED25519_DER_PREFIX}" prefix_length)
  string(LENGTH "${hex}" hex_length)
  if(NOT hex_length EQUAL 88 OR NOT hex MATCHES "^${BRIMVALE_ED25519_DER_PREFIX}")
    message(FATAL_ERROR "UPDATE_SIGNING_PUBLIC_KEY_FILE: '${path}' holds a key, but not an Ed25519 key "
                        "(make one with `openssl genpkey -algorithm ed25519 -out KEY.pem`).")
  endif()
  string(SUBSTRING "${hex}" ${prefix_length} 64 key)
  string(TOLOWER "${key}" key)
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED KEY_FILE)
    message(FATAL_ERROR "usage: cmake -DKEY_FILE=KEY.pem -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  brimvale_public_key_from_file("${KEY_FILE}" key)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${key}")
endif()
