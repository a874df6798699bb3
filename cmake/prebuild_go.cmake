# Build step (cmake -P): builds a carried Go program for this machine, so that the tool can carry it
# prebuilt instead of building it on first use.
#   -DGO=<go on PATH, or empty> -DSOURCE=<program folder> -DNAME=<program> -DOUTPUT=<folder>
#   -DSDK_GO=<the SDK's go line, 1.27.0> -DMAX_MINOR=<newest Go minor the tool runs, 27>
#   -DSWITCH=<the toolchain a go is switched to, go1.27.3>
#   -DGOOS=<the system to build for, windows; empty for this machine's>
# It chooses the Go as the module commands do on this machine: the go on PATH when its release is at least
# the SDK's go line and at most MAX_MINOR, else a go of 1.21 or newer switched to SWITCH through
# GOTOOLCHAIN. The result is <OUTPUT>/<NAME> and <OUTPUT>/<NAME>.version (the release that built it, as
# `go version` reads it from the executable). Without a usable Go, or when the build fails (no module
# proxy in reach, say), both files are empty: the tool then carries no prebuilt program and builds it on
# first use. The tool's build never fails for want of Go.

set(exe "${OUTPUT}/${NAME}")
set(version_file "${OUTPUT}/${NAME}.version")
file(MAKE_DIRECTORY "${OUTPUT}")

function(carry_nothing why)
  message(STATUS "ostrel: carrying no prebuilt ${NAME} (${why}); it is built on first use")
  file(WRITE "${exe}" "")
  file(WRITE "${version_file}" "")
endfunction()

function(minor_of version out)
  if(version MATCHES "^go1\\.([0-9]+)")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "-1" PARENT_SCOPE)
  endif()
endfunction()

if(NOT GO)
  carry_nothing("no go on PATH")
  return()
endif()

# A go.mod of the program's own decides nothing here; GOWORK=off keeps any go.work above it out.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env GOWORK=off "${GO}" env GOVERSION
                WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc OUTPUT_VARIABLE found ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  carry_nothing("go env GOVERSION failed: ${err}")
  return()
endif()
minor_of("${found}" minor)
string(REGEX REPLACE "^1\\.([0-9]+).*" "\\1" sdk_minor "${SDK_GO}")
set(toolchain_env "")
if(minor GREATER_EQUAL sdk_minor AND minor LESS_EQUAL MAX_MINOR)
  # The go as it is: the user's own GOTOOLCHAIN, if any, stays.
elseif(minor GREATER_EQUAL 21)
  set(toolchain_env "GOTOOLCHAIN=${SWITCH}")
else()
  carry_nothing("the go on PATH is ${found}, which cannot switch toolchains")
  return()
endif()

file(REMOVE "${exe}.tmp")
# For another system (ostrel.exe carries Windows builds), cross-built by this machine's Go.
set(target_env --unset=GOOS --unset=GOARCH)
if(GOOS)
  set(target_env GOOS=${GOOS} GOARCH=amd64)
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${target_env} ${toolchain_env} GOWORK=off GOFLAGS=-mod=readonly
          CGO_ENABLED=0 "${GO}" build -trimpath "-ldflags=-s -w" -o "${exe}.tmp" .
  WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${exe}.tmp")
  carry_nothing("go build failed: ${err}")
  return()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env GOWORK=off "${GO}" version "${exe}.tmp"
                RESULT_VARIABLE rc OUTPUT_VARIABLE built ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT built MATCHES ": (go1\\.[0-9]+[^ ]*)$")
  file(REMOVE "${exe}.tmp")
  carry_nothing("go version of the build failed: ${err}${built}")
  return()
endif()
set(release "${CMAKE_MATCH_1}")
file(RENAME "${exe}.tmp" "${exe}")
file(WRITE "${version_file}" "${release}\n")
message(STATUS "ostrel: prebuilt ${NAME} with ${release}")
