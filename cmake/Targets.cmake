# Folder to library target, most specific folder first. One target per subsystem.
set(TAVO_TARGET_MAP
  "Engine/Linux/Pal=pal"
  "Engine/API=control"
  "Engine/Http=http"
  "Engine/Vod=recording"
  "Engine/Transcoder=transcoder"
  "Engine/MemoryManagement=engine"
  "Engine/Multitasking=engine"
  "Engine/Modules=engine"
  "Engine/EngineBaseClasses=engine"
  "Engine/Linux=engine"
  "Engine=server"
  "Library/RTMP=rtmp"
  "Library/RTP=rtsp"
  "Library/RTSP=rtsp"
  "Library/HTTP=http"
  "Library/ContainerLibs/MMF=mmf"
  "Library/HLS=streaming"
  "Library/MPEG2TS=streaming"
  "Library/MPEGDASH=streaming"
  "Library/MJPEG=streaming"
  "Library/MP4=recording"
  "Library=media"
  "ModemService=modem"
)

tavo_collect_sources()

# Subsystem 1: the platform layer, built once as objects and delivered twice:
# linked into the daemon (pal) and as the shared library libpal (pal_shared).
set(pal_srcs ${TAVO_SRC_pal})
if(NOT pal_srcs)
  file(WRITE "${PROJECT_BINARY_DIR}/stubs/pal_empty.c" "/* no sources yet */\n")
  set(pal_srcs "${PROJECT_BINARY_DIR}/stubs/pal_empty.c")
endif()
add_library(pal_objects OBJECT ${pal_srcs})
target_include_directories(pal_objects PUBLIC "${PROJECT_SOURCE_DIR}")
add_library(pal STATIC $<TARGET_OBJECTS:pal_objects>)
target_include_directories(pal PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(pal PUBLIC Threads::Threads rt)
add_library(pal_shared SHARED $<TARGET_OBJECTS:pal_objects>)
set_target_properties(pal_shared PROPERTIES OUTPUT_NAME pal)
target_include_directories(pal_shared PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(pal_shared PUBLIC Threads::Threads rt)
set_property(GLOBAL APPEND PROPERTY TAVO_ALL_LIBS pal)

# Subsystems 2 to 14. Static libraries may depend on each other in a cycle
# where a lower layer calls up through a function of its neighbour
# (the allocation tracker reads its keys with the configuration's early reader).
tavo_library(engine     DEPS pal control SYSTEM OpenSSL::SSL OpenSSL::Crypto anl)
tavo_library(media      DEPS engine mmf)
tavo_library(mmf        DEPS engine)
tavo_library(rtmp       DEPS media control SYSTEM OpenSSL::Crypto)
tavo_library(rtsp       DEPS media control)
tavo_library(http       DEPS media control)
tavo_library(streaming  DEPS media mmf)
tavo_library(recording  DEPS media mmf)
tavo_library(transcoder DEPS media control)
tavo_library(control    DEPS engine media server)
tavo_library(server     DEPS engine media control rtmp rtsp http streaming recording transcoder)
# Subsystem 15 stands on the shared platform library only.
tavo_library(modem      DEPS pal_shared)
set_target_properties(engine media mmf rtmp rtsp http streaming recording transcoder control server
  PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)

get_property(TAVO_ALL_LIBS GLOBAL PROPERTY TAVO_ALL_LIBS)
list(REMOVE_ITEM TAVO_ALL_LIBS modem)
