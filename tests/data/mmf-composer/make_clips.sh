#!/bin/sh
# Regenerates the clips of the recording tests with Debian's ffmpeg:
#   hevc.mp4  H.265 64x48 25 fps, 1.2 s, key frame every 10, no B-frames,
#             one track: its 'hvcC' and samples are what the tests record
set -e
cd "$(dirname "$0")"
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1.2 -c:v libx265 -pix_fmt yuv420p \
    -x265-params keyint=10:min-keyint=10:scenecut=0:bframes=0:log-level=error -tag:v hvc1 -bitexact \
    -movflags +faststart hevc.mp4
