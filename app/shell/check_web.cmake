# Stops the page build with a clear message when the web project's packages are not installed.
if(NOT EXISTS "${WEB_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "web: the npm packages are not installed; run `npm ci` in ${WEB_DIR} (scripts/run and scripts/test do)")
endif()
