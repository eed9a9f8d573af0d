# SPDX-License-Identifier: MIT
# The job compiled into the program (resources/README.md): a job folder named at configure time,
# or the demo job that the build generates. Included from app/CMakeLists.txt after the app target.
set(TOLVANE_JOB_DIR "" CACHE PATH "Job folder to compile in (resources/README.md); empty: the generated demo job")

# The demo job is always generated: tests and the demo origin use it whatever job is compiled in.
set(TOLVANE_DEMO_JOB_DIR ${CMAKE_BINARY_DIR}/demo-job CACHE INTERNAL "Folder of the generated demo job")
add_custom_command(
  OUTPUT ${TOLVANE_DEMO_JOB_DIR}/job.ini
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/demo_job/make_demo_job.py --out ${TOLVANE_DEMO_JOB_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/demo_job/make_demo_job.py ${PROJECT_SOURCE_DIR}/tools/job_table/make_job_table.py
  COMMENT "Generating the demo job in ${TOLVANE_DEMO_JOB_DIR}"
  VERBATIM)
add_custom_target(demo_job ALL DEPENDS ${TOLVANE_DEMO_JOB_DIR}/job.ini)

if(TOLVANE_JOB_DIR)
  get_filename_component(job_dir ${TOLVANE_JOB_DIR} ABSOLUTE)
  file(GLOB job_inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS ${job_dir}/*)
else()
  set(job_dir ${TOLVANE_DEMO_JOB_DIR})
  set(job_inputs ${TOLVANE_DEMO_JOB_DIR}/job.ini)
endif()
set(TOLVANE_EMBEDDED_JOB_DIR ${job_dir} CACHE INTERNAL "Folder of the job compiled into the program")

# Reading and checking a job folder; the embedding tool runs on the build machine.
add_library(job_folder STATIC ${PROJECT_SOURCE_DIR}/tools/job_embed/job_folder.cpp)
target_link_libraries(job_folder PUBLIC telemetry engine_base)
add_executable(job_embed ${PROJECT_SOURCE_DIR}/tools/job_embed/job_embed.cpp)
target_link_libraries(job_embed PRIVATE job_folder)

set(embedded_job_source ${CMAKE_CURRENT_BINARY_DIR}/embedded_job.cpp)
add_custom_command(
  OUTPUT ${embedded_job_source}
  COMMAND job_embed ${job_dir} ${embedded_job_source}
  DEPENDS job_embed ${job_inputs}
  COMMENT "Compiling in the job folder ${job_dir}"
  VERBATIM)
target_sources(app PRIVATE ${embedded_job_source})

# The program's version ("a.b.c.d"), read by controller_services.cpp.
target_compile_definitions(app PRIVATE "TOLVANE_VERSION=\"${PROJECT_VERSION}\"")

# For tests: DEMO_JOB_DIR, EMBEDDED_JOB_DIR and JOB_EMBED_TOOL, with the demo job and the tool
# built before them.
add_library(tolvane_job_dirs INTERFACE)
target_compile_definitions(tolvane_job_dirs INTERFACE "DEMO_JOB_DIR=\"${TOLVANE_DEMO_JOB_DIR}\""
                                                      "EMBEDDED_JOB_DIR=\"${job_dir}\""
                                                      "JOB_EMBED_TOOL=\"$<TARGET_FILE:job_embed>\"")
add_dependencies(tolvane_job_dirs demo_job job_embed)
