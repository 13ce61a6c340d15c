# plexor_plugin_copy(DIR LABEL): a rule that copies the built plug-in to
# DIR/libplexor.so, for a test or benchmark that loads it beside a wrapper of
# its own (the plug-in loads the wrapper from its own folder). Call it from
# the folder whose target depends on DIR/libplexor.so.
function(plexor_plugin_copy dir label)
  add_custom_command(OUTPUT ${dir}/libplexor.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:plexor> ${dir}/libplexor.so
    DEPENDS plexor
    COMMENT "Copying the plug-in into ${label}")
endfunction()
