# JUnit 5 suites, each run by the JUnit console launcher in a real JVM.
#
#   add_junit_suite(NAME SOURCES files... [LIBRARY_PATH | LIBRARY_DIR dir]
#                   [CLASSES_ONLY] [JVM_OPTIONS options...] [DEPENDS targets...]
#                   [LABELS labels...] [TIMEOUT seconds])
#   add_junit_test(NAME SUITE [CLASSES_ONLY] [JVM_OPTIONS options...])
#
# add_junit_suite builds the suite's jar and runs it as the test NAME;
# add_junit_test runs a suite's jar once more, as another test (the suite
# under other conditions), with the same command.
#
# LIBRARY_PATH puts the build tree on java.library.path, LIBRARY_DIR another
# folder; without either the jar must find its native library by itself, as
# it does for users. CLASSES_ONLY runs the suite with the provider's classes
# without tessmidi.jar's library, so that a library of another build in
# LIBRARY_DIR (one made for fault injection) is what loads: the jar would
# prefer its own build to it. Every suite runs with the built-in bus listed
# (-Dtessmidi.bus=true), which programs get only on request, and carries the
# shared helpers of tests/java/support (tessmidi.support: ChildJvm).
# JVM_OPTIONS come after the suite's own; DEPENDS are built before it. Each
# run has a user.home of its own in the build tree, so that the tests neither
# depend on the real home (what the JDK keeps there, such as its preferences
# folder) nor write into it; the child JVMs that ChildJvm starts get an empty
# one each. Each run leaves the JUnit console's reports in junit-reports/NAME
# of the build tree, from which scripts/test.sh counts the suite's own test
# cases.
find_jar(JUNIT_CONSOLE_JAR NAMES junit-platform-console-standalone PATHS /usr/share/java REQUIRED)
file(GLOB JUNIT_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/java/support/src/tessmidi/support/*.java)

function(add_junit_suite name)
  cmake_parse_arguments(SUITE "LIBRARY_PATH;CLASSES_ONLY" "LIBRARY_DIR;TIMEOUT" "SOURCES;JVM_OPTIONS;DEPENDS;LABELS"
    ${ARGN})
  add_jar(${name}
    SOURCES ${SUITE_SOURCES} ${JUNIT_SUPPORT_SOURCES}
    INCLUDE_JARS tessmidi ${JUNIT_CONSOLE_JAR}
    OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${name} VelkorMidiJNILib ${SUITE_DEPENDS})
  set(jvm_options)
  if(SUITE_LIBRARY_PATH)
    set(SUITE_LIBRARY_DIR ${CMAKE_BINARY_DIR})
  endif()
  if(SUITE_LIBRARY_DIR)
    list(APPEND jvm_options -Djava.library.path=${SUITE_LIBRARY_DIR})
  endif()
  set(classes_only)
  if(SUITE_CLASSES_ONLY)
    set(classes_only CLASSES_ONLY)
  endif()
  add_junit_test(${name} ${name} ${classes_only} JVM_OPTIONS ${jvm_options} ${SUITE_JVM_OPTIONS})
  set_tests_properties(${name} PROPERTIES LABELS "java;${SUITE_LABELS}")
  if(SUITE_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${SUITE_TIMEOUT})
  endif()
endfunction()

function(add_junit_test name suite)
  cmake_parse_arguments(RUN "CLASSES_ONLY" "" "JVM_OPTIONS" ${ARGN})
  get_target_property(suite_jar ${suite} JAR_FILE)
  set(provider_jar ${CMAKE_BINARY_DIR}/tessmidi.jar)
  if(RUN_CLASSES_ONLY)
    get_target_property(provider_jar tessmidi-classes JAR_FILE)
  endif()
  set(home ${CMAKE_CURRENT_BINARY_DIR}/${name}.home)
  file(MAKE_DIRECTORY ${home})
  add_test(NAME ${name}
    COMMAND ${Java_JAVA_EXECUTABLE} -Xss4m -Dtessmidi.bus=true -Duser.home=${home} ${RUN_JVM_OPTIONS}
      -jar ${JUNIT_CONSOLE_JAR}
      --class-path ${suite_jar}:${provider_jar}
      --scan-class-path ${suite_jar} --reports-dir ${CMAKE_BINARY_DIR}/junit-reports/${name}
      --disable-banner --details=tree --fail-if-no-tests)
endfunction()
