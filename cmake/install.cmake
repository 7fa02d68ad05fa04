# Install layout, and the same data layout inside the build tree so that a built websql finds
# its data beside itself:
#   bin/websql                       the host program
#   lib/libzwb.so                    the library
#   share/websql/www                 served files (read-only; state goes to the state directory)
#   share/websql/attrlib             attribute files
#   share/websql/hubstore            schema and seed files of new hub stores
#   share/websql/messages            message catalogue of editsit
#   lib/systemd/system/websql.service
set(WEBSQL_DATA_DIRS www:www data/attrlib:attrlib data/hubstore:hubstore
    data/messages:messages)

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/share/websql)
foreach(pair ${WEBSQL_DATA_DIRS})
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 from)
  list(GET parts 1 to)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${from} ${PROJECT_BINARY_DIR}/share/websql/${to}
       SYMBOLIC)
  # Work and backup copies a run may have left beside the shipped hub list are not installed.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${from}/ DESTINATION share/websql/${to}
          PATTERN "_*" EXCLUDE)
endforeach()

install(TARGETS websql RUNTIME DESTINATION bin)
install(TARGETS zwb LIBRARY DESTINATION lib)

# The unit names the program by the prefix given at install time (cmake --install --prefix).
install(CODE "
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/websql.service.in\"
                 \"${PROJECT_BINARY_DIR}/websql.service\" @ONLY)
  file(INSTALL DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/websql.service\")")
