# cmake -DSOURCE_DIR=src -DLAYERS="folder=allowed,allowed;..." -P CheckLayers.cmake
#
# Fails when a file of a subsystem folder includes a header of another
# subsystem folder that is not in its allowed list (its own folder and the
# subsystems below it, as plexor_add_subsystem computed them). Lists every
# such include before failing.
set(folders "")
foreach(entry ${LAYERS})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  set(allowed_${folder} ${allowed})
  list(APPEND folders ${folder})
endforeach()

set(violations 0)
foreach(folder ${folders})
  file(GLOB files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z_]+)/.*" "\\1" used "${line}")
      list(FIND folders ${used} is_subsystem)
      if(is_subsystem EQUAL -1)
        continue()
      endif()
      list(FIND allowed_${folder} ${used} is_allowed)
      if(is_allowed EQUAL -1)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        message(SEND_ERROR "${shown}: ${folder} may not include ${used}/ "
          "(it depends on: ${allowed_${folder}}): ${line}")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) reach across the subsystem layers")
endif()
