# Stops the page build with a clear message when the web project's packages are not installed or
# are older than its lock file.
set(_installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_installed}")
  message(FATAL_ERROR "web: the npm packages are not installed; run `npm ci` in ${WEB_DIR} (scripts/run and scripts/test do)")
endif()
if("${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${_installed}")
  message(FATAL_ERROR "web: package-lock.json changed since the last install; run `npm ci` in ${WEB_DIR} (scripts/run and scripts/test do)")
endif()
