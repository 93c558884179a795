# parlowind_update: the update check, the installer download, its signature check and start.
#
# The publisher's Ed25519 public key (PEM file, as `openssl pkey -pubout` writes it) is built
# into the program; installers signed with its private key are the only ones started.
# Without a key every installer is refused.
set(PARLOWIND_PUBLISHER_KEY "" CACHE FILEPATH
  "Ed25519 public key (PEM) whose installers the host starts; empty: every installer is refused")
set(PARLOWIND_PUBLISHER_KEY_PEM "")
if(PARLOWIND_PUBLISHER_KEY)
  if(NOT EXISTS "${PARLOWIND_PUBLISHER_KEY}")
    message(FATAL_ERROR "PARLOWIND_PUBLISHER_KEY: no such file: ${PARLOWIND_PUBLISHER_KEY}")
  endif()
  file(READ "${PARLOWIND_PUBLISHER_KEY}" PARLOWIND_PUBLISHER_KEY_PEM)
  if(NOT PARLOWIND_PUBLISHER_KEY_PEM MATCHES "-----BEGIN PUBLIC KEY-----" OR PARLOWIND_PUBLISHER_KEY_PEM MATCHES "PRIVATE")
    message(FATAL_ERROR "PARLOWIND_PUBLISHER_KEY must be a PEM public key (openssl pkey -pubout)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PARLOWIND_PUBLISHER_KEY}")
  message(STATUS "Installers accepted from the publisher key ${PARLOWIND_PUBLISHER_KEY}")
else()
  message(STATUS "No publisher key (PARLOWIND_PUBLISHER_KEY): the host will refuse every installer")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/publisher_key.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/publisher_key.cpp @ONLY)

set(PARLOWIND_UPDATE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installer_signature_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installer_launch_linux.cpp)
add_library(parlowind_update STATIC ${PARLOWIND_UPDATE_SOURCES} ${CMAKE_CURRENT_BINARY_DIR}/publisher_key.cpp)
target_link_libraries(parlowind_update
  PUBLIC parlowind_common parlowind_session_types parlowind_version
  PRIVATE parlowind_host_signaling OpenSSL::Crypto)
