# Folder to library target, most specific folder first. One target per subsystem.
# scripts/check-layers.py reads this map, the levels and the DEPS below: a
# source may include headers of its own target and of the targets it stands
# on, never of one above it.
set(TAVO_TARGET_MAP
  "Engine/Linux/Pal=pal"
  "Engine/API/Commands=server"
  "Engine/API/Exports=server"
  "Engine/API=control"
  "Engine/Http=http"
  "Engine/StreamIO=streamio"
  "Engine/MediaStream=streamio"
  "Engine/MuxDemux=streamio"
  "Engine/MediaOpener=opener"
  "Engine/Vod=opener"
  "Engine/Transcoder=transcoder"
  "Engine/MemoryManagement/Prebuffer=streamio"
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

# Layers, bottom to top: a target links only targets of lower levels, or of
# its own level where its DEPS name them (the formats that stand on the ISO
# media library).
set(TAVO_TARGET_LEVELS
  "pal=1"
  "modem=2"
  "engine=2"
  "media=3"
  "control=4"
  "mmf=5" "rtmp=5" "rtsp=5" "http=5" "streaming=5" "recording=5" "transcoder=5"
  "streamio=6"
  "opener=7"
  "server=8"
  "programs=9"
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

# Subsystems 2 to 14, each linking only what lies below it:
# pal <- engine <- media <- control <- protocols and formats <- stream I/O
# <- openers <- server.
# A lower layer reaches a higher one only through hooks that the higher one
# installs at start-up.
tavo_library(engine     DEPS pal SYSTEM OpenSSL::SSL OpenSSL::Crypto anl)
tavo_library(media      DEPS engine)
tavo_library(control    DEPS media)
tavo_library(mmf        DEPS control)
tavo_library(rtmp       DEPS control SYSTEM OpenSSL::Crypto)
tavo_library(rtsp       DEPS control)
tavo_library(http       DEPS control)
tavo_library(streaming  DEPS control mmf http)
tavo_library(recording  DEPS control mmf streaming)
tavo_library(transcoder DEPS control)
# The stream layer reaches the server only through IStreamServer, the openers
# through IOpenerServer (Engine/StreamIO, Engine/MediaOpener); the server
# implements both.
tavo_library(streamio   DEPS control mmf rtmp rtsp http streaming recording transcoder)
tavo_library(opener     DEPS streamio)
tavo_library(server     DEPS opener)
# Subsystem 15 stands on the shared platform library only.
tavo_library(modem      DEPS pal_shared)

get_property(TAVO_ALL_LIBS GLOBAL PROPERTY TAVO_ALL_LIBS)
list(REMOVE_ITEM TAVO_ALL_LIBS modem)
