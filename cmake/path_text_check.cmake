# The tool's own sources turn UTF-8 text into paths and back only through base/os/path_text.h: on Windows
# std::filesystem reads a narrow string in the C library's code page, so fs::path(std::string), a string
# appended with `/` or passed where a path is taken, and path.string() garble every name outside ASCII.
#
# ostrel_path_text_check(target) makes those forms errors in the target's sources: it compiles them against
# a copy of the compiler's own <bits/fs_path.h> (made here, in the build directory, from the header of the
# compiler in use) in which
# - a path made from a narrow string that is not a literal (std::string, std::string_view, char*) goes
#   through a deprecated constructor, so that an explicit fs::path(s), an implicit conversion, p / s, p /= s,
#   p = s and a comparison with s are all reported where they are written;
# - string() and generic_string() are deprecated;
# and -Werror=deprecated-declarations turns these reports into errors. Literals (`dir / "go.mod"`) stay
# allowed: they are ASCII. A compiler whose header does not have the expected shape stops the configuration
# rather than leave the check out unseen.

function(ostrel_make_path_text_header out_dir result)
  set(${result} "" PARENT_SCOPE)
  set(probe "${CMAKE_BINARY_DIR}/path-text-check/probe.cpp")
  file(WRITE "${probe}" "#include <filesystem>\n")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -M "${probe}"
                  OUTPUT_VARIABLE deps ERROR_QUIET RESULT_VARIABLE rc)
  string(REGEX MATCH "[^ \t\n\\\\]*/bits/fs_path\\.h" header "${deps}")
  if(NOT rc EQUAL 0 OR NOT header OR NOT EXISTS "${header}")
    message(FATAL_ERROR "path text check: <bits/fs_path.h> of ${CMAKE_CXX_COMPILER} not found")
    return()
  endif()
  file(READ "${header}" text)

  set(trait [=[
  namespace __detail
  {
    // A narrow string that is not a literal: text whose encoding the conversion would guess.
    template<typename _Tp>
      inline constexpr bool __text_not_literal_v
	= is_same_v<_Tp, std::string> || is_same_v<_Tp, std::string_view>
	  || is_same_v<_Tp, char*> || is_same_v<_Tp, const char*>;
  }

  class path
  {]=])
  set(ctor [=[
    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>>
      path(_Source const& __source, format = auto_format)
      : _M_pathname(_S_convert(__detail::__effective_range(__source)))
      { _M_split_cmpts(); }
]=])
  set(ctor_checked [=[
    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>>
      requires (!__detail::__text_not_literal_v<_Source>)
      path(_Source const& __source, format = auto_format)
      : _M_pathname(_S_convert(__detail::__effective_range(__source)))
      { _M_split_cmpts(); }

    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>>
      requires __detail::__text_not_literal_v<_Source>
      [[deprecated("UTF-8 text becomes a path through os::pathFromUtf8 (base/os/path_text.h)")]]
      path(_Source const& __source, format = auto_format)
      : _M_pathname(_S_convert(__detail::__effective_range(__source)))
      { _M_split_cmpts(); }
]=])
  set(member "    template<typename _Source>\n      __detail::_Path<_Source>&\n")
  set(member_checked "    template<typename _Source>\n      requires (!__detail::__text_not_literal_v<_Source>)\n      __detail::_Path<_Source>&\n")
  set(observers "    std::string    string() const;")
  set(observers_checked "    [[deprecated(\"a path becomes UTF-8 text through os::utf8Text (base/os/path_text.h)\")]]\n    std::string    string() const;")
  set(generic "    std::string    generic_string() const;")
  set(generic_checked "    [[deprecated(\"a path becomes UTF-8 text through os::utf8GenericText (base/os/path_text.h)\")]]\n    std::string    generic_string() const;")

  foreach(anchor "\n  class path\n  {" "${ctor}" "${member}" "${observers}" "${generic}")
    string(FIND "${text}" "${anchor}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "path text check: ${header} does not have the expected shape (adapt cmake/path_text_check.cmake to this compiler)")
      return()
    endif()
  endforeach()
  string(REPLACE "\n  class path\n  {" "\n${trait}" text "${text}")
  string(REPLACE "${ctor}" "${ctor_checked}" text "${text}")
  string(REPLACE "${member}" "${member_checked}" text "${text}")
  string(REPLACE "${observers}" "${observers_checked}" text "${text}")
  string(REPLACE "${generic}" "${generic_checked}" text "${text}")
  file(MAKE_DIRECTORY "${out_dir}/bits")
  # Rewritten only when it changes, so that configuring again rebuilds nothing.
  file(WRITE "${out_dir}/fs_path.h.new" "${text}")
  file(COPY_FILE "${out_dir}/fs_path.h.new" "${out_dir}/bits/fs_path.h" ONLY_IF_DIFFERENT)
  file(REMOVE "${out_dir}/fs_path.h.new")
  set(${result} "${out_dir}" PARENT_SCOPE)
endfunction()

ostrel_make_path_text_header("${CMAKE_BINARY_DIR}/path-text-check/include" OSTREL_PATH_TEXT_INCLUDE)

function(ostrel_path_text_check target)
  if(OSTREL_PATH_TEXT_INCLUDE)
    target_include_directories(${target} BEFORE PRIVATE "${OSTREL_PATH_TEXT_INCLUDE}")
    target_compile_options(${target} PRIVATE -Werror=deprecated-declarations)
  endif()
endfunction()
