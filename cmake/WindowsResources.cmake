# The version resource of each shipped .exe, for Explorer's Properties, Task
# Manager and the firewall prompt, which otherwise show a bare file name; with
# the icon, where the program has one.
#   vantrel_windows_resources(TARGET DESCRIPTION COMMENTS [ICON FILE])
function(vantrel_windows_resources _rc_name _rc_description _rc_comments)
  cmake_parse_arguments(PARSE_ARGV 3 _arg "" "ICON" "")
  if(_arg_ICON)
    set(_rc_icon "IDI_ICON1 ICON \"${_arg_ICON}\"")
  else()
    set(_rc_icon "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${_rc_name}.rc @ONLY)
  target_sources(${_rc_name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${_rc_name}.rc)
endfunction()
