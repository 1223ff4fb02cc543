# The public keys whose signatures the launcher and VMUpdater accept on the published manifests.
# A list, so a studio can rotate keys: old and new are both accepted for a while. An empty list
# builds programs that install unsigned releases as they come.
set(VAELMOOR_RELEASE_KEYS "" CACHE STRING
  "Minisign public keys (the base64 line of each .pub file) that may sign releases; ;-separated")
option(VAELMOOR_UNSIGNED_RELEASE "Allow a release build without release keys" OFF)
option(VAELMOOR_REQUIRE_RELEASE_KEYS "Refuse to configure without release keys (release preset)" OFF)
option(VAELMOOR_DEV_RELEASE_KEY
  "Make a development key pair in the build tree and accept its signatures (tests and demo)" OFF)

set(vm_release_keys ${VAELMOOR_RELEASE_KEYS})
foreach(key IN LISTS vm_release_keys)
  if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "VAELMOOR_RELEASE_KEYS: \"${key}\" is not a minisign public key "
      "(the second line of a .pub file, 56 characters starting with RW)")
  endif()
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 56)
    message(FATAL_ERROR "VAELMOOR_RELEASE_KEYS: \"${key}\" has ${key_length} characters, not 56")
  endif()
endforeach()

if(VAELMOOR_UNSIGNED_RELEASE AND vm_release_keys)
  message(FATAL_ERROR "VAELMOOR_UNSIGNED_RELEASE=ON and VAELMOOR_RELEASE_KEYS contradict each other")
endif()

# A development key is a fresh pair per build tree; it never joins the studio's keys, so no build
# made with them accepts what a test or the demo signed.
set(VAELMOOR_DEV_RELEASE_SECRET_KEY "")
if(VAELMOOR_DEV_RELEASE_KEY)
  if(vm_release_keys OR VAELMOOR_REQUIRE_RELEASE_KEYS)
    message(FATAL_ERROR "VAELMOOR_DEV_RELEASE_KEY is for development builds only; "
      "it cannot join VAELMOOR_RELEASE_KEYS or a release build")
  endif()
  set(dev_key_dir ${CMAKE_BINARY_DIR}/dev-release-key)
  if(NOT EXISTS ${dev_key_dir}/minisign.pub OR NOT EXISTS ${dev_key_dir}/minisign.key)
    find_program(VM_MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY ${dev_key_dir})
    execute_process(
      COMMAND ${VM_MINISIGN} -G -f -W -p ${dev_key_dir}/minisign.pub -s ${dev_key_dir}/minisign.key
      RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE made_error)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "minisign could not make the development key pair: ${made_error}")
    endif()
    message(STATUS "Made a development release key pair in ${dev_key_dir}")
  endif()
  file(STRINGS ${dev_key_dir}/minisign.pub dev_public_key REGEX "^RW")
  list(APPEND vm_release_keys ${dev_public_key})
  set(VAELMOOR_DEV_RELEASE_SECRET_KEY ${dev_key_dir}/minisign.key)
endif()

if(VAELMOOR_REQUIRE_RELEASE_KEYS AND NOT vm_release_keys AND NOT VAELMOOR_UNSIGNED_RELEASE)
  message(FATAL_ERROR
    "A release build needs the studio's release keys, so that players' launchers refuse "
    "manifests nobody signed:\n"
    "  cmake --preset release -DVAELMOOR_RELEASE_KEYS=<public key>[;<next public key>]\n"
    "(each key the second line of a minisign .pub file). To build a release that installs "
    "unsigned manifests, say so:\n"
    "  cmake --preset release -DVAELMOOR_UNSIGNED_RELEASE=ON")
endif()

# For cmake/product.h.in: the keys as a C++ initializer list, and how many there are.
list(LENGTH vm_release_keys VAELMOOR_RELEASE_KEY_COUNT)
list(TRANSFORM vm_release_keys PREPEND "\"")
list(TRANSFORM vm_release_keys APPEND "\"")
list(JOIN vm_release_keys ", " VAELMOOR_RELEASE_KEYS_CXX)
if(VAELMOOR_RELEASE_KEY_COUNT EQUAL 0)
  message(STATUS "Release keys: none (manifests are installed unsigned)")
else()
  message(STATUS "Release keys: ${VAELMOOR_RELEASE_KEY_COUNT}")
endif()
