# cmake -DNPM=… -DFRONTEND_DIR=… -DDIST_DIR=… -P build_frontend.cmake
# Installs the front-end's packages when node_modules is missing or older than the lock file, then
# builds it into DIST_DIR. Serialised between build folders that share one source tree.

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(lock_dir "$ENV{TMPDIR}")
else()
  set(lock_dir "/tmp")
endif()
string(SHA1 source_key "${FRONTEND_DIR}")
file(LOCK "${lock_dir}/vornix-frontend-${source_key}.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "front-end: could not take the build lock: ${lock_result}")
endif()

set(ENV{NO_UPDATE_NOTIFIER} 1)
set(ENV{npm_config_fund} false)
set(ENV{npm_config_audit} false)

set(lock_file "${FRONTEND_DIR}/package-lock.json")
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(EXISTS "${lock_file}")
  if(NOT EXISTS "${installed}" OR "${lock_file}" IS_NEWER_THAN "${installed}")
    execute_process(COMMAND "${NPM}" ci WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "front-end: npm ci failed (${rc})")
    endif()
  endif()
elseif(NOT EXISTS "${FRONTEND_DIR}/node_modules")
  execute_process(COMMAND "${NPM}" install WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front-end: npm install failed (${rc})")
  endif()
endif()

# A fresh folder, so that files of an earlier build are never stored.
file(REMOVE_RECURSE "${DIST_DIR}")
execute_process(COMMAND "${NPM}" run build -- --outDir "${DIST_DIR}" WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front-end: npm run build failed (${rc})")
endif()
