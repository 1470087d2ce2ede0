# Build-time settings, compiled into generated/porthop/build_settings.h. Only the addresses can be
# overridden at run time (see src/net/settings.h); the keys and parameters shared with the service
# are fixed by the build.
set(PORTHOP_BASE_DOMAIN "porthop.io" CACHE STRING "Base domain of tunnel servers and free host names")
set(PORTHOP_CONSOLE_URL "https://console.porthop.io" CACHE STRING "Console API base URL (no trailing /)")
set(PORTHOP_DOWNLOAD_URL "https://download.porthop.io" CACHE STRING "Download area base URL (no trailing /)")
set(PORTHOP_GEOLOCATION_URL "https://geo.porthop.io/json" CACHE STRING "Public address and location service URL")
set(PORTHOP_OUTBOUND_PROBE_ADDRESS "1.1.1.1:80" CACHE STRING "Public IPv4 address:port used to learn the outbound local address")
set(PORTHOP_HEADER_KEY "q7Vd2kLm9XwP4rTz8NcB6hJf3sGy5aEu" CACHE STRING "32-character key of the console authentication header")
set(PORTHOP_OTP_OFFSET_SECONDS "-17" CACHE STRING "One-time password: signed time offset in seconds")
set(PORTHOP_OTP_STEP_SECONDS "3600" CACHE STRING "One-time password: secret step in seconds")
set(PORTHOP_OTP_PERIOD_SECONDS "30" CACHE STRING "One-time password: TOTP period in seconds")
set(PORTHOP_OTP_DIGITS "8" CACHE STRING "One-time password: number of digits")
set(PORTHOP_OTP_ALGORITHM "SHA256" CACHE STRING "One-time password: HMAC hash (SHA1, SHA256, SHA512)")
set(PORTHOP_STREAM_SALT "phx" CACHE STRING "3-letter key-derivation salt of tunnel stream encryption")
set(PORTHOP_VERSION "${PROJECT_VERSION}" CACHE STRING "Release number stamped into the build")

string(LENGTH "${PORTHOP_HEADER_KEY}" _len)
if(NOT _len EQUAL 32)
  message(FATAL_ERROR "PORTHOP_HEADER_KEY must be 32 characters, it has ${_len}")
endif()
string(LENGTH "${PORTHOP_STREAM_SALT}" _len)
if(NOT _len EQUAL 3)
  message(FATAL_ERROR "PORTHOP_STREAM_SALT must be 3 characters, it has ${_len}")
endif()
if(NOT PORTHOP_OTP_ALGORITHM MATCHES "^(SHA1|SHA256|SHA512)$")
  message(FATAL_ERROR "PORTHOP_OTP_ALGORITHM must be SHA1, SHA256 or SHA512")
endif()

execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE PORTHOP_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT PORTHOP_GIT_COMMIT)
  set(PORTHOP_GIT_COMMIT "unknown")
endif()
string(TIMESTAMP PORTHOP_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TOLOWER "${CMAKE_SYSTEM_NAME}" PORTHOP_PLATFORM)
set(PORTHOP_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
if(PORTHOP_ARCH MATCHES "^(x86_64|AMD64|amd64)$")
  set(PORTHOP_ARCH "amd64")
elseif(PORTHOP_ARCH MATCHES "^(aarch64|arm64)$")
  set(PORTHOP_ARCH "arm64")
elseif(PORTHOP_ARCH MATCHES "^i.86$")
  set(PORTHOP_ARCH "386")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/porthop/build_settings.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_stamp.h.in
               ${PROJECT_BINARY_DIR}/generated/porthop/build_stamp.h @ONLY)
