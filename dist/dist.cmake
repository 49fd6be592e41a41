# What an installed system gets besides the programs: the manual page, the
# bash completion (made by the host from its own options), the service units
# with their account and their settings file, the Prometheus examples. Included by CMakeLists.txt
# after the programs' install rules.

set(QARN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the service units are installed (relative to the prefix, or absolute)")
set(QARN_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the service account's sysusers.d file is installed")

set(QARN_HOST_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/qarn-webapi)
set(QARN_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/qarn-webapi)
foreach(unit qarn-webapi qarn-webapi-live)
  configure_file(${PROJECT_SOURCE_DIR}/dist/systemd/${unit}.service.in
    ${PROJECT_BINARY_DIR}/systemd/${unit}.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/${unit}.service DESTINATION ${QARN_SYSTEMD_UNIT_DIR})
endforeach()
# certbot's deploy hook of the device certificate, with the host's and the
# settings' installed paths.
set(QARN_CERTBOT_HOOK ${CMAKE_INSTALL_FULL_DATADIR}/qarn-webapi/certbot-deploy-hook)
configure_file(${PROJECT_SOURCE_DIR}/dist/certbot-deploy-hook.in
  ${PROJECT_BINARY_DIR}/dist/certbot-deploy-hook @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/dist/certbot-deploy-hook
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qarn-webapi)
install(FILES dist/sysusers.conf DESTINATION ${QARN_SYSUSERS_DIR} RENAME qarn-webapi.conf)
install(FILES dist/qarn-webapi.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
  RENAME qarn-webapi)

install(FILES dist/man/qarn-webapi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Prometheus examples (a scrape configuration, the alert rules with
# their unit tests, a Grafana dashboard), together so that the rules file
# that the configuration and the tests name lies beside them.
install(FILES dist/prometheus/prometheus.yml dist/prometheus/alerts.yml
  dist/prometheus/alerts_test.yml dist/prometheus/dashboard.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qarn-webapi/prometheus)

set(QARN_COMPLETION_FILE ${PROJECT_BINARY_DIR}/completion/qarn-webapi)
add_custom_command(OUTPUT ${QARN_COMPLETION_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion
  COMMAND sh -c "\"$0\" completion > \"$1\"" $<TARGET_FILE:qarn-webapi> ${QARN_COMPLETION_FILE}
  DEPENDS qarn-webapi
  COMMENT "Making the bash completion of qarn-webapi"
  VERBATIM)
add_custom_target(qarn-webapi-completion ALL DEPENDS ${QARN_COMPLETION_FILE})
install(FILES ${QARN_COMPLETION_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Their checks. The completion is asked as bash asks it; the service's
# command line runs against this build with its settings; the manual page
# renders without warnings and names every option; the package passes
# lintian and its units systemd-analyze verify (normal build only: it is
# built from the sources, not from this tree).
add_test(NAME bash_completion
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/completion_test.sh
    ${QARN_COMPLETION_FILE} $<TARGET_FILE:qarn-webapi>)
qarn_add_isolated_test(NAME service_command
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/service_command_test.sh
    ${PROJECT_BINARY_DIR}/systemd/qarn-webapi.service $<TARGET_FILE:qarn-webapi>)
# certbot's deploy hook against Debian's ACME test server (pebble): issue,
# import, a forced renewal under an open HTTPS connection (root only).
if(NOT QARN_SANITIZE)
  qarn_add_isolated_test(NAME certbot_deploy_hook
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/package/acme_hook_test.py
      --host $<TARGET_FILE:qarn-webapi>
      --hook-template ${PROJECT_SOURCE_DIR}/dist/certbot-deploy-hook.in)
  set_tests_properties(certbot_deploy_hook PROPERTIES TIMEOUT 240 LABELS package)
endif()
add_test(NAME manual_page
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/manual_page_test.sh
    ${PROJECT_SOURCE_DIR}/dist/man/qarn-webapi.1 $<TARGET_FILE:qarn-webapi>)
if(NOT QARN_SANITIZE)
  add_test(NAME package_lint
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/package_lint_test.sh
      ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/package)
  set_tests_properties(package_lint PROPERTIES TIMEOUT 600 LABELS package
    FIXTURES_SETUP package_debs)
  # The package under a real systemd: a cached Debian image booted with
  # qemu, the .deb that package_lint built installed there (root only: the
  # image is made with mmdebstrap).
  add_test(NAME package_vm
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/vm_test.sh
      ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/package/debs ${PROJECT_BINARY_DIR}/package-vm)
  set_tests_properties(package_vm PROPERTIES TIMEOUT 900 LABELS vm
    FIXTURES_REQUIRED package_debs)
endif()
