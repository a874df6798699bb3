# Build step (cmake -P) of the Windows tests: what the stand-in go.exe answers when the front end asks it
# `go list -export -deps` for the SDK. The machine's Go lists the carried SDK for windows/amd64 with the
# release the carried front end was built with (RELEASE_FILE, that build's record), so the export data is what
# a Windows Go of that release writes; the paths in the answer are made the ones Wine sees (the build
# machine's root is drive Z:). Without a prebuilt front end the answer is empty, and the tests skip.
#   -DGO=<go> -DSDK=<sdk/go> -DRELEASE_FILE=<prebuilt/gofront.version> -DWORK=<scratch folder>
#   -DOUTPUT=<answer file>
file(READ "${RELEASE_FILE}" release)
string(STRIP "${release}" release)
if(release STREQUAL "")
  file(WRITE "${OUTPUT}" "")
  return()
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/go.mod" "module standin.test/m\n\ngo 1.27.0\n\nrequire ostrel.dev/sdk v0.0.0\n\nreplace ostrel.dev/sdk => ${SDK}\n")
file(WRITE "${WORK}/m.go" "package m\n\nimport _ \"ostrel.dev/sdk/ostrel\"\n")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env GOOS=windows GOARCH=amd64 CGO_ENABLED=0 GOTOOLCHAIN=${release} GOWORK=off
          GOFLAGS=-mod=mod "${GO}" list -e -export -deps -json=ImportPath,Export,Error,DepsErrors,Dir,Standard,Module
          -- ostrel.dev/sdk/ostrel
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE answer ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT answer MATCHES "\"Export\": \"/")
  message(FATAL_ERROR "go list -export of the SDK for windows/amd64 failed: ${err}")
endif()
string(REPLACE "\": \"/" "\": \"Z:/" answer "${answer}")
file(WRITE "${OUTPUT}.tmp" "${answer}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
